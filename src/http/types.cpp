// Requests, responses, headers and the router: the parts of the HTTP layer
// that need no sockets.
#include <algorithm>

#include "http/http.hpp"

namespace http {
namespace {

// Letter case folded in ASCII only: one side of every comparison is an ASCII
// name or token, so this matches as the locale's tolower would, without a
// call per character on every header lookup.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test comes first because the three-iterator std::equal trusts b to be at least as long
// as a.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

// Returns the first field with that name in insertion order. The view points into the stored
// value, so changing or removing the field can leave it dangling.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

// Every matching value in insertion order, or an empty vector if there is none; the views borrow
// from fields_ just as those of get do.
std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.name, name)) out.emplace_back(f.value);
  return out;
}

namespace {
// Room for the fields that most requests and answers carry, taken at the first
// field rather than grown one step at a time.
constexpr std::size_t FIRST_ROOM = 8;
}  // namespace

void Headers::set(std::string name, std::string value) {
  // Drops every field of that name, whatever its case, so exactly one is left afterwards. It has
  // to run before add, which moves name away.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  if (fields_.capacity() == 0) fields_.reserve(FIRST_ROOM);
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Header& f) { return iequals(f.name, name); });
}

// Accepts tab and printable ASCII only, so CR, LF, NUL, DEL and bytes from 0x80 up all fail. Empty
// text passes.
bool is_header_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

// Always yields at least one part and keeps empty ones: "a,,b" gives "a", "", "b", and empty text
// gives one empty part. The parts are views into text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto end = text.find(separator);
    // For the last part end is npos, and substr then takes all that remains.
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value 0 to 15 of a hex digit in either case, or -1 for any other character, so callers must
// test the sign before using it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string origin_form(std::string_view target) {
  std::size_t after_scheme = 0;
  for (std::string_view scheme : {"http://", "https://"})
    if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) after_scheme = scheme.size();
  if (after_scheme == 0) return std::string(target);
  // The search starts behind the scheme, as its own "//" would otherwise be taken for the path.
  const std::size_t path = target.find_first_of("/?", after_scheme);
  if (path == std::string_view::npos) return "/";
  // Appended rather than "/" + text, which g++ 12 warns about (-Wrestrict) where it inlines it.
  std::string out;
  if (target[path] == '?') out.push_back('/');
  out.append(target.substr(path));
  return out;
}

std::string Peer::to_string() const {
  // An IPv6 address has colons of its own; the brackets keep the port distinguishable, as in
  // "[::1]:80".
  if (v6) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, const nlohmann::json& value) {
  // Text that is not UTF-8 (a raw byte that reached a log line, say) is written
  // with U+FFFD instead of failing the whole answer.
  return json_text(status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The body must already be serialised JSON; it is sent as given, without being parsed.
Response Response::json_text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::html(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/html");
  r.body = std::move(body);
  return r;
}

Router& Router::route(std::string path, std::string method, Handler handler) {
  routes_.push_back({std::move(path), std::move(method), std::move(handler)});
  return *this;
}

Router& Router::any(std::string path, Handler handler) { return route(std::move(path), "*", std::move(handler)); }

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

// Layers run in the order they were added, the first one outermost.
Router& Router::layer(Middleware middleware) {
  layers_.push_back(std::move(middleware));
  rebuild_chain();
  return *this;
}

// Link i calls layer i and hands it link i + 1; the last link is dispatch, so the chain has one
// entry even without layers. The links capture this, and so refer to this very Router object.
void Router::rebuild_chain() {
  // Each link holds only the router and an index, small enough for
  // std::function to keep without an allocation.
  chain_.assign(layers_.size() + 1, Next{});
  chain_[layers_.size()] = [this](Request& r) { return dispatch(r); };
  for (std::size_t i = 0; i < layers_.size(); ++i)
    chain_[i] = [this, i](Request& r) { return layers_[i](r, chain_[i + 1]); };
}

// Picks a handler by exact path. The request's own method wins, then GET for a HEAD request, then
// a "*" route.
asio::awaitable<Response> Router::dispatch(Request& request) const {
  const Route* any_method = nullptr;
  const Route* get_route = nullptr;
  bool path_known = false;
  for (const auto& r : routes_) {
    if (r.path != request.path) continue;
    path_known = true;
    // The first exact match ends the search, while the two pointers below keep the last "*" or GET
    // route seen.
    if (r.method == request.method) co_return co_await r.handler(request);
    if (r.method == "*") any_method = &r;
    if (r.method == "GET") get_route = &r;
  }
  if (request.method == "HEAD" && get_route) co_return co_await get_route->handler(request);
  if (any_method) co_return co_await any_method->handler(request);
  // The fallback serves unknown paths only; a known path with the wrong method goes on to the 405.
  if (!path_known) {
    if (fallback_) co_return co_await fallback_(request);
    co_return Response::empty(404);
  }
  // Known path, other method: 405 naming the path's methods.
  std::vector<std::string> methods;
  // No "*" route can turn up here, since it would have answered above. Routes for GET and POST
  // give "GET,HEAD,POST"; HEAD is listed because GET routes serve it, and the searches prevent
  // duplicates.
  for (const auto& r : routes_) {
    if (r.path != request.path) continue;
    if (std::find(methods.begin(), methods.end(), r.method) == methods.end()) methods.push_back(r.method);
    if (r.method == "GET" && std::find(methods.begin(), methods.end(), "HEAD") == methods.end())
      methods.push_back("HEAD");
  }
  std::string allow;
  for (const auto& m : methods) allow += (allow.empty() ? "" : ",") + m;
  Response r = Response::empty(405);
  r.headers.set("allow", allow);
  co_return r;
}

// Enters at the outermost layer, or directly at dispatch if there is none. The request is passed
// by reference and must live until the returned awaitable finishes.
asio::awaitable<Response> Router::handle(Request& request) const { return chain_.front()(request); }

}  // namespace http

namespace http {

namespace {
// Matches whole list items: "keep-alive, Upgrade" contains "upgrade", but "upgraded" does not.
bool has_token_ci(std::string_view list, std::string_view token) {
  for (auto item : split(list, ','))
    if (iequals(trim_blanks(item), token)) return true;
  return false;
}
}  // namespace

// Returns nullopt when the handshake may go ahead, otherwise the refusal for the first check that
// fails.
std::optional<Response> check_websocket_handshake(const Request& request) {
  auto refuse = [](int status, const char* text) { return std::optional<Response>(Response::text(status, text)); };
  if (request.method != "GET") return refuse(405, "Request method must be `GET`");
  auto connection = request.headers.get("connection");
  if (!connection || !has_token_ci(*connection, "upgrade"))
    return refuse(400, "Connection header did not include 'upgrade'");
  auto upgrade = request.headers.get("upgrade");
  if (!upgrade || !iequals(*upgrade, "websocket")) return refuse(400, "`Upgrade` header did not include 'websocket'");
  auto version = request.headers.get("sec-websocket-version");
  if (!version || *version != "13") return refuse(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (!request.headers.has("sec-websocket-key")) return refuse(400, "`Sec-WebSocket-Key` header missing");
  if (!request.upgradable())
    return refuse(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  return std::nullopt;
}

// Checks nothing itself, so check_websocket_handshake belongs before it. take_over later copies
// these headers onto Beast's answer and starts the handler once the accept has succeeded.
Response websocket_upgrade(WebSocketHandler handler) {
  Response r = Response::empty(101);
  r.headers.set("connection", "upgrade");
  r.headers.set("upgrade", "websocket");
  r.upgrade = std::move(handler);
  return r;
}

}  // namespace http
