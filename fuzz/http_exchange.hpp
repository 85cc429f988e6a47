#pragma once
// Whole HTTP requests through a router, fed from memory, and the checks that
// every answer passes: its wire form reads back as a response with the
// router's status, fields and body, and the length it declares.
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/from_memory.hpp"

namespace fuzz_http {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// With QH_FUZZ_SHOW set, each answer's request and status go to standard
// error, to see where the seeds lead.
inline std::vector<http::MemoryAnswer> exchange(const http::Router& router, const std::uint8_t* data,
                                                std::size_t size) {
  const http::Peer peer{.address = "127.0.0.1", .port = 50000, .v6 = false};
  auto answers = http::serve_from_memory(router, std::string_view(reinterpret_cast<const char*>(data), size), peer);
  static const bool show = std::getenv("QH_FUZZ_SHOW") != nullptr;
  if (show)
    for (const auto& a : answers)
      std::fprintf(stderr, "%s %s -> %d %.80s\n", a.request.method.c_str(), a.request.target.c_str(),
                   a.response.status, a.response.body.c_str());
  return answers;
}

// The refusal of bytes that are not a request.
inline bool is_refusal(const http::MemoryAnswer& a) { return a.request.method.empty(); }

inline void check_wire(const http::MemoryAnswer& a) {
  namespace bhttp = boost::beast::http;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.eager(true);
  const bool head = a.request.method == "HEAD";
  const int status = a.response.status;
  const bool no_length = (status >= 100 && status < 200) || status == 204 || status == 304;
  if (head) parser.skip(true);
  boost::system::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(a.wire), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  check(!ec && parser.is_done() && used == a.wire.size());
  const auto& m = parser.get();
  check(m.result_int() == static_cast<unsigned>(status));
  if (is_refusal(a)) return;
  check(m.body() == (head || no_length ? std::string() : a.response.body));
  const auto length = m[bhttp::field::content_length];
  check(no_length ? length.empty() : length == std::to_string(a.response.body.size()));
  check(m.keep_alive() == a.keep_alive);
  for (const auto& h : a.response.headers.all()) {
    if (h.name.empty()) continue;
    bool found = false;
    for (const auto& f : m)
      if (boost::beast::iequals(f.name_string(), h.name) && f.value() == h.value) found = true;
    check(found);
  }
}

// The answers of the servers that games call from anywhere: one of their
// statuses, and "*" as the allowed origin.
inline void check_open_answer(const http::MemoryAnswer& a) {
  static const std::set<int> STATUSES{200, 400, 404, 405, 413};
  check(STATUSES.contains(a.response.status));
  check(a.response.headers.get("access-control-allow-origin") == "*");
}

}  // namespace fuzz_http
