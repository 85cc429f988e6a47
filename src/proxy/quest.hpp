#pragma once
// The Quest bridge: the web app's WebSocket on "/" relayed to TCP port 23554
// on the headset, and the LAN scan for a headset.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace proxy {

// The headset's port, on every address.
inline constexpr unsigned short QUEST_PORT = 23554;
// Frames from the headset carry 1 to QUEST_FRAME_MAX payload bytes.
inline constexpr std::size_t QUEST_FRAME_MAX = 1'000'000;

// The payload length a frame's 4-byte head announces (little-endian); nothing
// for a head that ends the session (a length of 0 or over QUEST_FRAME_MAX).
std::optional<std::uint32_t> quest_frame_length(const std::array<unsigned char, 4>& head);

// One Quest session on an upgraded WebSocket; returns when it is over.
boost::asio::awaitable<void> handle_quest_ws(std::shared_ptr<http::WebSocket> ws, std::optional<std::string> ip);

// The value of the first "ip=" part of a query, URL-decoded; nothing when
// missing or undecodable.
std::optional<std::string> quest_target_ip(const std::optional<std::string>& query);

// Some("...") with backslash escapes, or None.
std::string debug_option(const std::optional<std::string>& value);

// The page that "/" answers to anything but a WebSocket handshake.
std::string bridge_html_page();

}  // namespace proxy
