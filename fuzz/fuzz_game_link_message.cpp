// Messages from the web app on the game link: any text is read as the session
// reads it and handled. Nothing may escape; answers are well-formed status
// messages, registered toys reach games as one DeviceAdded frame, and the
// rewrite of a descriptor for older versions keeps its shape. The enables
// would bind ports, so for them only the port rule is checked.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "buttplug_peers.hpp"
#include "proxy_buttplug/devices.hpp"
#include "proxy_buttplug/game_link.hpp"
#include "proxy_buttplug/state.hpp"
#include "quiet_log.hpp"

namespace {

using nlohmann::json;

void check_status(const std::string& text, bool disabled) {
  auto status = json::parse(text, nullptr, false);
  check(status.is_object() && status["listening"].is_boolean() && status["port"].is_number_unsigned());
  const auto type = status["type"];
  check(type == "server-status" || type == "tcode-status" || type == "handy-emu-status");
  if (disabled) check(status.size() == 3 && status["listening"] == false && status["port"] == 0);
}

// The rewrite for versions 0 to 2 drops the version 3 message list for its own form.
void check_downgrades(const json& descriptor) {
  for (std::uint64_t version = 0; version < 3; ++version) {
    json old = proxy_buttplug::downgrade_descriptor(descriptor, version);
    check(old.type() == descriptor.type());
    if (!descriptor.is_object() || !descriptor.contains("DeviceMessages") || !descriptor["DeviceMessages"].is_object())
      continue;
    const auto& messages = old["DeviceMessages"];
    check(version == 0 ? messages.is_array() : messages.is_object());
    check(!old.contains("DeviceDisplayName") && !old.contains("DeviceMessageTimingGap"));
    if (version > 0) check(messages.contains("StopDeviceCmd") && !messages.contains("ScalarCmd"));
  }
  check(proxy_buttplug::downgrade_descriptor(descriptor, 3) == descriptor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quiet_log();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = proxy_buttplug::parse_message(text);
  if (!message) return 0;

  const std::string type = proxy_buttplug::browser_msg_type(*message);
  if (type == "enable" || type == "tcode-enable" || type == "handy-emu-enable") {
    const auto port = proxy_buttplug::browser_port(*message, 1);
    auto given = message->find("port");
    if (given != message->end() && given->is_number_unsigned()) {
      check(port == (given->get<std::uint64_t>() & 0xFFFF));
    } else {
      check(port == 1);
    }
    return 0;
  }

  proxy_buttplug::reset_for_tests();
  auto [game, browser] = attach_fake_peers(0);
  {
    auto& shared = proxy_buttplug::STATE();
    std::lock_guard lock(shared.mutex);
    shared.state.client_versions[0] = 1;
  }

  run_to_end(proxy_buttplug::handle_browser_msg(*message));

  const bool disable = type == "disable" || type == "tcode-disable" || type == "handy-emu-disable";
  if (disable) {
    auto answer = browser->try_pop();
    check(answer.has_value());
    check_status(*answer, true);
  }
  check(!browser->try_pop());

  if (type == "toy-added") {
    auto frame = game->try_pop();
    check(frame.has_value());
    auto added = json::parse(*frame);
    check(added.is_array() && added.size() == 1 && added[0].contains("DeviceAdded"));
    auto descriptor = message->contains("descriptor") ? (*message)["descriptor"] : json::object();
    if (descriptor.is_object()) descriptor["DeviceIndex"] = 0;
    check_downgrades(descriptor);
  }
  check(!game->try_pop());
  return 0;
}
