// Access control of the bridge: the origin allowlist, the pairing-token check
// and the private-network header.
#include <array>

#include "config.hpp"
#include "proxy/handlers.hpp"
#include "version.hpp"

namespace proxy {

namespace {

constexpr std::string_view PAIR_PATH = "/pair";
constexpr std::string_view HEALTHZ_PATH = "/healthz";
constexpr std::string_view BEARER = "Bearer ";
constexpr std::string_view TOKEN_KEY = "token=";


// Appends the character with code point 0..255 as UTF-8.
void append_latin1(std::string& out, unsigned value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
  } else {
    // Two bytes are enough up to 255: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (value >> 6)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  }
}

// Compares in time that depends on the lengths only, not on where the texts differ.
bool same_secret(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  // Gathers the differing bits of all positions, so the loop has no early exit.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i]);
  return diff == 0;
}


bool bearer_matches(const http::Request& request, std::string_view token) {
  auto header = request.headers.get("authorization");
  // The scheme is matched exactly, including case and its space: "bearer x" is refused.
  if (!header || !http::is_header_text(*header) || !header->starts_with(BEARER)) return false;
  return same_secret(http::trim_blanks(header->substr(BEARER.size())), token);
}

// Tries each token= part in turn; one that cannot be decoded or does not match is passed over, so
// a later one can still succeed.
bool query_matches(const http::Request& request, std::string_view token) {
  if (!request.query) return false;
  for (auto part : http::split(*request.query, '&')) {
    if (!part.starts_with(TOKEN_KEY)) continue;
    auto decoded = urlencoding_decode(part.substr(TOKEN_KEY.size()));
    if (decoded && same_secret(*decoded, token)) return true;
  }
  return false;
}

}  // namespace

bool origin_allowed(std::string_view origin) {
  static const std::array<std::string_view, 8> ALLOWED = {
      app::WEB_APP_ORIGIN,          app::SHELL_ORIGIN,       app::SHELL_ORIGIN_HTTP,  "capacitor://localhost",
      "http://localhost:5173",      "http://127.0.0.1:5173", "http://localhost:4173", "http://127.0.0.1:4173",
  };
  for (auto allowed : ALLOWED)
    if (origin == allowed) return true;
  return false;
}

// "%41" gives "A", "%4" is too short and stays as it is, and a full escape with a character that
// is not a hex digit rejects the whole text. A '+' is not turned into a space.
std::optional<std::string> urlencoding_decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto byte = static_cast<unsigned char>(raw[i]);
    if (byte == '%' && i + 2 < raw.size()) {
      int hi = http::hex_digit(raw[i + 1]), lo = http::hex_digit(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      append_latin1(out, static_cast<unsigned>(hi * 16 + lo));
      i += 2;
    } else {
      // A '%' too close to the end stays as it is; the bytes after it are read by themselves.
      append_latin1(out, byte);
    }
  }
  return out;
}

boost::asio::awaitable<http::Response> require_token(http::Request& request, const http::Next& next) {
  // Exact paths only: these two are answered without a token, while "/pair/" would need one.
  if (request.path == PAIR_PATH || request.path == HEALTHZ_PATH) co_return co_await next(request);
  const std::string token = config::token();
  // An empty token has to be ruled out first, because same_secret finds two empty texts equal and
  // a bare "token=" would then pass.
  if (!token.empty() && (bearer_matches(request, token) || query_matches(request, token)))
    co_return co_await next(request);
  co_return http::Response::text(401, "Quillamore Helper: pairing token required");
}

boost::asio::awaitable<http::Response> add_pna_header(http::Request& request, const http::Next& next) {
  http::Response response = co_await next(request);
  // Set once the inner layers have answered, so refusals such as the 401 carry it too.
  response.headers.set("access-control-allow-private-network", "true");
  co_return response;
}

}  // namespace proxy
