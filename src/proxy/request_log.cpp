// The request log: one line when a request arrives and one when its answer
// leaves, with the query's token masked and, while detailed logging is on, a
// snippet of the body.
#include <array>
#include <initializer_list>

#include "config.hpp"
#include "debug_text.hpp"
#include "http/extract.hpp"
#include "logger.hpp"
#include "proxy/handlers.hpp"

namespace proxy {

namespace {

// Polled paths: logging them would drown everything else.
constexpr std::array<std::string_view, 4> QUIET_PATHS = {"/healthz", "/localip", "/debug-log", "/lovense-poll"};
constexpr std::size_t BODY_READ_LIMIT = 4 * http::MiB;
constexpr std::size_t USER_AGENT_LIMIT = 80;  // characters
constexpr std::size_t BODY_SNIPPET_LIMIT = 512;  // bytes
// The reader admits only visible text in a method and a target; these limits
// keep a line short all the same.
constexpr std::size_t METHOD_LIMIT = 32;  // characters
constexpr std::size_t URI_LIMIT = 1024;   // characters
constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";

bool is_quiet(std::string_view path) {
  for (auto quiet : QUIET_PATHS)
    if (path == quiet) return true;
  return false;
}

// The first `limit` characters of UTF-8 text, and "…" when more followed.
std::string shorten(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == limit) return std::string(text.substr(0, i)) + std::string(ELLIPSIS);
    ++chars;
  }
  return std::string(text);
}

// The parts in one string, its memory taken once.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (auto part : parts) out.append(part);
  return out;
}

std::string user_agent_part(const http::Request& request) {
  auto ua = request.headers.get("user-agent");
  if (!ua || ua->empty() || !http::is_header_text(*ua)) return {};
  // The token is masked before the value is cut, so that no part of it is left.
  return joined({" ua=\"", shorten(logger::without_secret(*ua), USER_AGENT_LIMIT), "\""});
}

}  // namespace

namespace {

// Appends the query with the value of every "token=" part replaced.
void append_redacted(std::string& out, std::string_view raw_query) {
  for (;;) {
    const std::size_t end = raw_query.find('&');
    const std::string_view part = raw_query.substr(0, end);
    out.append(part.starts_with("token=") ? std::string_view("token=REDACTED") : part);
    if (end == std::string_view::npos) return;
    out.push_back('&');
    raw_query.remove_prefix(end + 1);
  }
}

}  // namespace

std::string redact_uri(std::string_view raw_query) {
  std::string out;
  append_redacted(out, raw_query);
  return out;
}

std::string display_method(const http::Request& request) {
  return debug_text::shortened(request.method, METHOD_LIMIT);
}

std::string display_uri(const http::Request& request) {
  std::string out = request.path;
  if (request.query) {
    out.reserve(request.path.size() + 1 + request.query->size() + 8);
    out.push_back('?');
    append_redacted(out, *request.query);
  }
  // The token, wherever else the target holds it, is masked before the target is cut.
  return debug_text::shortened(logger::without_secret(out), URI_LIMIT);
}

std::string body_snippet(std::string_view body, std::size_t limit) {
  if (body.empty()) return {};
  std::string text = http::utf8_lossy(body.substr(0, limit));
  std::string out = "\"";
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\n') out.append("\\n");
    else out.push_back(c);
  }
  if (body.size() > limit) out += std::string(ELLIPSIS) + "[+" + std::to_string(body.size() - limit) + "B]";
  out.push_back('"');
  return out;
}

boost::asio::awaitable<http::Response> log_request_middleware(http::Request& request, const http::Next& next) {
  if (is_quiet(request.path)) co_return co_await next(request);

  const std::string method = display_method(request);
  const std::string uri = display_uri(request);
  const std::string peer = request.peer.to_string();
  const std::string ua = user_agent_part(request);

  http::BodyResult body = co_await request.read_body(BODY_READ_LIMIT);
  if (!body.ok) {
    logger::write_line("[req] body read error from " + peer + ": " + body.error);
    body.bytes.clear();
  }
  std::string body_part;
  if (!body.bytes.empty() && config::debug_logging_active())
    body_part = " body=" + body_snippet(logger::without_secret(body.bytes), BODY_SNIPPET_LIMIT);
  logger::write_line(joined({"[req] ", method, " ", uri, " from ", peer, ua, body_part}));

  // The handler reads the buffered copy (empty after a failed read).
  request.set_body(std::move(body.bytes));
  http::Response response = co_await next(request);
  const std::string status = std::to_string(response.status);
  logger::write_line(joined({"[req] ", method, " ", uri, " -> ", status}));
  co_return response;
}

}  // namespace proxy
