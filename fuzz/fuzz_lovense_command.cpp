// The Lovense command grammar: any text read as a POST command body, as a
// Function action ("Vibrate:10,Rotate:5", "Stop") and as the query of the
// level routes. An action's intensity is never negative; every route answers
// a JSON object with code 200; a pattern's intensity is a percent at any
// time; every intensity queued for the web app is a percent and the queue
// keeps its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/extract.hpp"
#include "proxy/lovense.hpp"
#include "proxy/pattern_player.hpp"
#include "lovense_queue.hpp"
#include "quiet_log.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_reply(const nlohmann::json& reply) {
  check(reply.is_object() && reply.value("code", 0) == 200 && reply.contains("type"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quiet_log();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto intensity = proxy::parse_game_mode_action(text)) check(*intensity >= 0);
  if (auto n = proxy::parse_i64(text)) check(proxy::parse_i64(std::to_string(*n)) == n);
  check_reply(proxy::lovense_command(text));
  if (auto played = proxy::pattern_v2_step()) check(*played >= 0 && *played <= 100);
  // A Setup's keyframes at any time: a percent, nothing before the first.
  const auto body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_object() && body.contains("actions")) {
    const auto keyframes = proxy::parse_keyframes(&body["actions"]);
    for (const auto& k : keyframes)
      for (std::int64_t d : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, std::int64_t{250}}) {
        const auto cur = static_cast<std::int64_t>(static_cast<std::uint64_t>(k.ts) + static_cast<std::uint64_t>(d));
        const auto h = proxy::pattern_intensity(keyframes, cur);
        check(h >= 0 && h <= 100);
        if (cur < keyframes.front().ts && cur < keyframes.back().ts) check(h == 0);
      }
  }

  const auto query = http::form_map(text);
  const auto level = proxy::parse_v(query);
  const auto percent = proxy::scale_level(level);
  check(percent >= 0 && percent <= 100);
  check_reply(proxy::lovense_level_route("Vibrate", query));
  check_reply(proxy::lovense_function_route(query));
  check_reply(proxy::lovense_preset_route(query));
  if (query.contains("token")) check(proxy::debug_map(query).find("\"token\": \"REDACTED\"") != std::string::npos);

  check_lovense_queue();
  return 0;
}
