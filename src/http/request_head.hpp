#pragma once
// A parsed request head read into a Request. The server and the from-memory
// seam both read requests through these, so that they follow one set of rules.
#include <boost/beast/http/message.hpp>

#include <algorithm>
#include <string>

#include "http/http.hpp"

namespace http::detail {

// A request head longer than this is refused.
inline constexpr std::size_t HEADER_LIMIT = 64 * 1024;
// A body longer than this is not drained: the connection is closed after the answer.
inline constexpr std::size_t DRAIN_LIMIT = 64 * MiB;

// A request target is ASCII; raw bytes above 0x7E are not a URI.
inline bool target_is_uri_text(boost::beast::string_view target) {
  return std::all_of(target.begin(), target.end(), [](char ch) { return ch > 0x20 && ch < 0x7F; });
}

// The method, the target reduced to origin form with its path and query, the
// version, the header fields and the peer.
inline Request request_from_head(const boost::beast::http::request_header<>& head, const Peer& peer) {
  Request req;
  req.method = std::string(head.method_string());
  req.target = origin_form(head.target());
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.version = head.version();
  for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.peer = peer;
  return req;
}

}  // namespace http::detail
