// Frames from games on the Buttplug server: any text is read as the
// connection reads it and every message is handled. Nothing may escape;
// each well-shaped message gets exactly one well-formed reply frame, and each
// device command reaches the web app with its body unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "buttplug_peers.hpp"
#include "proxy_buttplug/devices.hpp"
#include "proxy_buttplug/server.hpp"
#include "proxy_buttplug/state.hpp"
#include "quiet_log.hpp"

namespace {

using nlohmann::json;

const std::set<std::string> REPLIES = {"Ok", "Error", "ServerInfo", "DeviceList", "ScanningFinished"};
const std::set<std::string> DEVICE_COMMANDS = {"VibrateCmd",     "ScalarCmd",      "LinearCmd",
                                               "RotateCmd",      "KiirooCmd",      "StopDeviceCmd",
                                               "StopAllDevices", "SingleMotorVibrateCmd",
                                               "FleshlightLaunchFW12Cmd"};

// A reply frame: an array of one-key objects naming a reply, each with an id.
std::size_t check_reply_frame(const std::string& text) {
  auto frame = json::parse(text, nullptr, false);
  check(frame.is_array() && !frame.empty());
  for (const auto& reply : frame) {
    check(reply.is_object() && reply.size() == 1);
    check(REPLIES.contains(reply.begin().key()));
    const auto& body = reply.begin().value();
    check(body.is_object() && body.contains("Id") && body["Id"].is_number_unsigned());
  }
  return frame.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quiet_log();
  proxy_buttplug::reset_for_tests();
  // A device, so that device lists go through the rewrite for every version.
  proxy_buttplug::register_device(
      "k", json::parse(R"({"DeviceName":"T","DeviceMessages":{"ScalarCmd":[{"StepCount":20}],"LinearCmd":[{}]}})"));
  const std::uint64_t id = 7;
  auto [game, browser] = attach_fake_peers(id);

  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t well_shaped = 0;
  std::vector<json> commands;
  if (auto frame = proxy_buttplug::parse_message(text); frame && frame->is_array()) {
    for (const auto& message : *frame) {
      run_to_end(proxy_buttplug::process_game_message(id, message));
      auto envelope = proxy_buttplug::split_envelope(message);
      if (!envelope) continue;
      ++well_shaped;
      if (DEVICE_COMMANDS.contains(envelope->first))
        commands.push_back({{"cmd", envelope->first}, {"data", envelope->second}, {"type", "buttplug-cmd"}});
    }
  }

  std::size_t frames = 0;
  while (auto reply = game->try_pop()) {
    check_reply_frame(*reply);
    ++frames;
  }
  check(frames == well_shaped);
  for (const auto& expected : commands) {
    auto forwarded = browser->try_pop();
    check(forwarded && json::parse(*forwarded) == expected);
  }
  check(!browser->try_pop());
  return 0;
}
