// The bridge router over real HTTP: token check, cross-origin answers, routing,
// the endpoints and the game-link hand-over.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <regex>

#include "config.hpp"
#include "logger.hpp"
#include "platform/clock.hpp"
#include "platform/local_ip.hpp"
#include "proxy/handlers.hpp"
#include "proxy/routers.hpp"
#include "support/bridge_fixture.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"

using namespace testing_support;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// TokenCheck compares the whole 401 body with this text, so a change of wording in the server has
// to be made here too.
const char* const UNAUTHORIZED = "Quillamore Helper: pairing token required";
const char* const PLAIN = "text/plain; charset=utf-8";
// Compared as one string, so the order of the names and the blanks after the commas count.
const char* const VARY = "origin, access-control-request-method, access-control-request-headers";

// Writes every byte as '%' and two hex digits, even letters and digits, so that a token reaches
// the server with no character in plain form. For 'k' (0x6B) the high half 6 and the low half 11
// give "%6B", or "%6b" when upper is false. The loop variable is unsigned because a negative char
// shifted right would index before the digit table.
std::string percent_escape_all(const std::string& s, bool upper) {
  static const char* HEX_UP = "0123456789ABCDEF";
  static const char* HEX_LO = "0123456789abcdef";
  const char* hex = upper ? HEX_UP : HEX_LO;
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}



}  // namespace

// Pins the decoder's two kinds of bad escape. A '%' with fewer than two bytes after it stays as it
// is, while one followed by two bytes that are not both hex digits fails the whole string with
// nullopt. A decoded byte counts as a code point and comes out as UTF-8: 0xE9 splits into 0xC0 | 3
// and 0x80 | 0x29, which is C3 A9. A '+' stays a plus.
TEST(BridgeAccess, PercentDecoding) {
  struct Case {
    std::string raw;
    std::optional<std::string> decoded;
  };
  std::vector<Case> cases = {
      {"abc", "abc"},
      {"%41%62", "Ab"},
      {"%4a%4A", "JJ"},
      {"a+b", "a+b"},
      {"%e9", "\xC3\xA9"},   // U+00E9
      {"%FF", "\xC3\xBF"},   // U+00FF
      {"\xFF", "\xC3\xBF"},  // a raw high byte is that code point too
      {"%", "%"},
      {"a%", "a%"},
      {"%4", "%4"},
      {"%%", "%%"},
      {"%zz", std::nullopt},
      {"%4g", std::nullopt},
      {"ok%g1", std::nullopt},
      {"%%41", std::nullopt},  // the first '%' has two bytes after it, and '%' is no hex digit
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy::urlencoding_decode(c.raw), c.decoded) << c.raw;
}

// Origins are matched as whole strings with no normalising. A trailing slash, an upper-case
// scheme, an explicit default port or a longer host name therefore each miss the list, even where
// a URL parser would treat two of them as equal.
TEST(BridgeAccess, OriginAllowlistIsExact) {
  for (const char* o : {"https://quillamore.app", "quillamore://localhost", "http://quillamore.localhost",
                        "capacitor://localhost", "http://localhost:5173", "http://127.0.0.1:5173",
                        "http://localhost:4173", "http://127.0.0.1:4173"})
    EXPECT_TRUE(proxy::origin_allowed(o)) << o;
  for (const char* o : {"", "http://localhost:5174", "http://localhost:5173/", "HTTP://localhost:5173",
                        "https://quillamore.app:443", "https://quillamore.app.evil", "http://localhost"})
    EXPECT_FALSE(proxy::origin_allowed(o)) << o;
}

TEST_F(BridgeTest, TokenCheck) {
  // A fixed lookup keeps the /localip answers independent of the network interfaces of the machine
  // that runs the test.
  platform::set_local_ipv4_lookup([] { return std::optional<std::string>("10.0.0.7"); });
  const std::string& t = token_;
  struct Case {
    std::string name, target;
    Headers headers;
    int status;
  };
  // The table fixes the order of the checks. The token comes before routing, so an unknown path is
  // 401 without it and 404 with it. A header that does not match falls through to the query, where
  // one matching part is enough and a part that fails to decode is passed over. The exemption of
  // /pair is for that exact path: "/pair/" needs the token. The "bearer wrong" row keeps the
  // token's length, so a length comparison alone could not refuse it.
  std::vector<Case> cases = {
      {"no token", "/localip", {}, 401},
      {"bearer", "/localip", {{"authorization", "Bearer " + t}}, 200},
      {"bearer with blanks", "/localip", {{"authorization", "Bearer  \t " + t + " \t  "}}, 200},
      {"bearer wrong", "/localip", {{"authorization", "Bearer " + t.substr(1) + "x"}}, 401},
      {"bearer longer", "/localip", {{"authorization", "Bearer " + t + "0"}}, 401},
      {"bearer shorter", "/localip", {{"authorization", "Bearer " + t.substr(1)}}, 401},
      {"lower-case bearer", "/localip", {{"authorization", "bearer " + t}}, 401},
      {"lower-case bearer, then query", "/localip?token=" + t, {{"authorization", "bearer " + t}}, 200},
      {"no space after Bearer", "/localip", {{"authorization", "Bearer" + t}}, 401},
      {"wrong header, good query", "/localip?token=" + t, {{"authorization", "Bearer nope"}}, 200},
      {"query", "/localip?token=" + t, {}, 200},
      {"other parts first", "/localip?a=1&b&token=" + t, {}, 200},
      {"wrong part, then good", "/localip?token=nope&token=" + t, {}, 200},
      {"capital T", "/localip?Token=" + t, {}, 401},
      {"escaped upper", "/localip?token=" + percent_escape_all(t, true), {}, 200},
      {"escaped lower", "/localip?token=" + percent_escape_all(t, false), {}, 200},
      {"bad escape skipped", "/localip?token=%g0" + t, {}, 401},
      {"bad escape, then good", "/localip?token=" + t + "%zz&token=" + t, {}, 200},
      {"plus is not a space", "/localip?token=+" + t, {}, 401},
      {"empty query", "/localip?", {}, 401},
      {"healthz needs none", "/healthz?token=nope&x=1", {}, 200},
      {"pair needs none", "/pair", {{"origin", "http://localhost:5173"}}, 200},
      {"pair slash without token", "/pair/", {}, 401},
      {"pair slash with token", "/pair/?token=" + t, {}, 404},
      {"unknown path without token", "/nowhere", {}, 401},
      {"unknown path with token", "/nowhere?token=" + t, {}, 404},
      {"serial route, query refused", "/tcode/write?token=" + t, {}, 400},
      {"root without token", "/", {}, 401},
      {"root with token", "/?token=" + t, {}, 200},
  };
  for (const auto& c : cases) {
    auto res = http_call(port(), "GET", c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    // Expected on refusals and on unknown paths as well as on served answers, so the header has to
    // be added outside the token check and the routing.
    EXPECT_EQ(res.header("access-control-allow-private-network").value_or(""), "true") << c.name;
    if (c.status == 401) {
      EXPECT_EQ(res.body, UNAUTHORIZED) << c.name;
      EXPECT_EQ(res.header("content-type").value_or(""), PLAIN) << c.name;
    }
    if (c.status == 404) EXPECT_EQ(res.body, "") << c.name;
  }
}

// Guards the case where no token has been set: a blank credential would then equal the configured
// value, so the check has to refuse it explicitly instead of relying on the comparison. Uses its
// own server on the reset configuration, since the BridgeTest cases work with a token.
TEST(BridgeNoToken, EmptyTokenRefusesEverythingButPairAndHealthz) {
  // No configuration folder: the token stays empty.
  config::reset_for_test();
  TestServer server(proxy::bridge_router());
  EXPECT_EQ(http_call(server.port(), "GET", "/localip", {{"authorization", "Bearer "}}).status, 401);
  EXPECT_EQ(http_call(server.port(), "GET", "/localip", {{"authorization", "Bearer   "}}).status, 401);
  EXPECT_EQ(http_call(server.port(), "GET", "/localip?token=").status, 401);
  // Two blank-looking parts in one query: the second decodes to a single space, and neither may
  // count as a match.
  EXPECT_EQ(http_call(server.port(), "GET", "/debug-log?token=&token=%20").status, 401);
  EXPECT_EQ(http_call(server.port(), "GET", "/healthz").status, 200);
  auto pair = http_call(server.port(), "GET", "/pair", {{"origin", "capacitor://localhost"}});
  EXPECT_EQ(pair.status, 200);
  EXPECT_EQ(pair.body, R"({"token":""})");
  auto pre = http_call(server.port(), "OPTIONS", "/localip", {{"origin", "capacitor://localhost"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("access-control-allow-origin").value_or(""), "capacitor://localhost");
}

// A browser sends its preflight without the authorization header, so asking for the token here
// would stop every cross-origin call that needs one. The answer does not depend on the route
// either: "/nowhere/at/all" gets the same 200 as a real path. What the origin changes is
// access-control-allow-origin alone.
TEST_F(BridgeTest, PreflightsAreAnsweredBeforeTheTokenCheck) {
  struct Case {
    std::string target;
    std::optional<std::string> origin;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"/lan-mode", "https://quillamore.app", true},
      {"/nowhere/at/all", "http://127.0.0.1:4173", true},
      {"/pair", "quillamore://localhost", true},
      {"/", "http://evil.example", false},
      {"/debug-log", std::nullopt, false},
      {"/log", "http://localhost:5173/", false},
  };
  for (const auto& c : cases) {
    Headers h = {{"access-control-request-method", "POST"}, {"access-control-request-headers", "content-type"}};
    if (c.origin) h.push_back({"origin", *c.origin});
    auto res = http_call(port(), "OPTIONS", c.target, h);
    EXPECT_EQ(res.status, 200) << c.target;
    EXPECT_EQ(res.body, "") << c.target;
    EXPECT_EQ(res.header("access-control-allow-methods").value_or(""), "GET,POST,OPTIONS") << c.target;
    EXPECT_EQ(res.header("access-control-allow-headers").value_or(""), "authorization,content-type") << c.target;
    EXPECT_EQ(res.header("access-control-max-age").value_or(""), "600") << c.target;
    EXPECT_EQ(res.header("vary").value_or(""), VARY) << c.target;
    EXPECT_EQ(res.header("access-control-allow-private-network").value_or(""), "true") << c.target;
    EXPECT_FALSE(res.header("access-control-allow-credentials").has_value()) << c.target;
    // Compares optionals, so for an origin off the list, or none at all, the header has to be
    // absent and not merely blank.
    EXPECT_EQ(res.header("access-control-allow-origin"), c.allowed ? c.origin : std::nullopt) << c.target;
  }
  // Without any preflight request headers too.
  auto bare = http_call(port(), "OPTIONS", "/localip");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.header("access-control-max-age").value_or(""), "600");
}

// An origin off the list does not stop a request that carries the token. The server runs it,
// answers 200 and leaves out access-control-allow-origin, and it is the browser that then keeps
// the answer from the page.
TEST_F(BridgeTest, CrossOriginHeadersOnServedAnswers) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"http://localhost:5173", true},   {"http://127.0.0.1:5173", true}, {"https://quillamore.app", true},
      {"http://quillamore.localhost", true},
      {"http://localhost:5174", false},  {"http://localhost:5173/", false}, {"HTTP://localhost:5173", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto res = http_call(port(), "GET", "/debug-log" + token_query(), {{"origin", c.origin}});
    EXPECT_EQ(res.status, 200) << c.origin;  // served either way
    EXPECT_EQ(res.header("access-control-allow-origin"), c.allowed ? std::optional(c.origin) : std::nullopt)
        << c.origin;
    // Comparing the list of values, not just the first, also catches a second Vary line added by
    // another layer.
    EXPECT_EQ(res.headers_named("vary"), std::vector<std::string>{VARY}) << c.origin;
    EXPECT_EQ(res.header("access-control-allow-private-network").value_or(""), "true") << c.origin;
  }
  // Only the first origin header counts.
  auto two = http_call(port(), "GET", "/healthz", {{"origin", "http://evil.example"}, {"origin", "http://localhost:5173"}});
  EXPECT_FALSE(two.header("access-control-allow-origin").has_value());

  // A refused request still carries the cross-origin headers, so the page can read its 401.
  auto refused = http_call(port(), "POST", "/lan-mode", {{"origin", "https://quillamore.app"}}, "{}");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("access-control-allow-origin").value_or(""), "https://quillamore.app");
  EXPECT_EQ(refused.header("access-control-allow-private-network").value_or(""), "true");
}

// Separates three refusals that are easy to mix up: 401 from the token check, 405 from a known
// path with the wrong method, and 404 from an unknown path. The last two have to carry a token,
// except on /healthz, which needs none.
TEST_F(BridgeTest, MethodsHeadAndNotFound) {
  auto post_healthz = http_call(port(), "POST", "/healthz");
  EXPECT_EQ(post_healthz.status, 405);
  // A GET route answers HEAD as well, and Allow has to say so; a POST route lists POST alone.
  EXPECT_EQ(post_healthz.header("allow").value_or(""), "GET,HEAD");
  EXPECT_EQ(post_healthz.body, "");
  EXPECT_EQ(post_healthz.header("access-control-allow-private-network").value_or(""), "true");

  // The token check runs before the method check: the same GET turns from 401 into 405 once the
  // token is added.
  EXPECT_EQ(http_call(port(), "GET", "/lan-mode").status, 401);
  auto get_lan = http_call(port(), "GET", "/lan-mode" + token_query());
  EXPECT_EQ(get_lan.status, 405);
  EXPECT_EQ(get_lan.header("allow").value_or(""), "POST");
  EXPECT_EQ(http_call(port(), "DELETE", "/log" + token_query()).header("allow").value_or(""), "POST");
  EXPECT_EQ(http_call(port(), "POST", "/localip" + token_query()).header("allow").value_or(""), "GET,HEAD");

  auto head = http_call(port(), "HEAD", "/healthz");
  EXPECT_EQ(head.status, 200);
  // The length of the body that GET would send, which HealthzAndLanMode spells out. It moves with
  // the content: a version one character shorter, or either flag turning from false to true, would
  // make it 88.
  EXPECT_EQ(head.header("content-length").value_or(""), "89");
  EXPECT_EQ(head.header("content-type").value_or(""), "application/json");

  // Paths match exactly.
  for (const char* path : {"/healthz/", "/HEALTHZ", "/healthz/x", "//healthz"}) {
    // The token is sent because these spellings are not exempt as /healthz is; without it the
    // answer would be 401 and would say nothing about routing.
    auto res = http_call(port(), "GET", std::string(path) + token_query());
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "") << path;
  }
}

// Walks one server through a sequence of settings, so the steps depend on each other: each
// /healthz body shows what the posts before it left behind. Bodies are compared as text, which
// fixes the order of the keys too.
TEST_F(BridgeTest, HealthzAndLanMode) {
  const std::string off = R"({"service":"quillamore-helper","version":"0.2.20","lan_mode":false,"debug_logging":false})";
  auto h = http_call(port(), "GET", "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, off);
  EXPECT_EQ(h.header("content-type").value_or(""), "application/json");

  // A charset parameter after the media type and an unknown field in the body are both accepted.
  auto set = http_call(port(), "POST", "/lan-mode", {bearer(), {"content-type", "application/json; charset=utf-8"}},
                     R"({"enabled":true,"extra":[1,2]})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, R"({"lan_mode":true,"ok":true,"restart_required":true})");
  EXPECT_EQ(set.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(http_call(port(), "GET", "/healthz").body,
            R"({"service":"quillamore-helper","version":"0.2.20","lan_mode":true,"debug_logging":false})");
  // The stored setting changes at once, and /healthz reports it, although the reply says that a
  // restart is needed for it to take effect.
  EXPECT_TRUE(config::snapshot().lan_mode);

  // The same mode again still says a restart is needed; an array is read like the object.
  auto again = http_call(port(), "POST", "/lan-mode", {bearer(), {"content-type", "application/json"}}, "[false]");
  // The array is read by position, so its first element is `enabled` and "[false]" turns the mode
  // off again.
  EXPECT_EQ(again.body, R"({"lan_mode":false,"ok":true,"restart_required":true})");
  EXPECT_FALSE(config::lan_mode());

  auto dbg = http_call(port(), "POST", "/debug-logging", {bearer(), {"content-type", "application/json"}},
                     R"({"minutes":60})");
  ASSERT_EQ(dbg.status, 200);
  auto reply = nlohmann::json::parse(dbg.body);
  EXPECT_EQ(reply["active"], true);
  EXPECT_EQ(reply["ok"], true);
  // `until` is an absolute time in Unix seconds: 60 minutes add 3600 to the server's clock. The
  // test reads the clock later than the server did, so two seconds of drift are allowed. Both
  // sides become doubles first, which keeps an unsigned difference from wrapping.
  EXPECT_NEAR(static_cast<double>(reply["until"].get<std::uint64_t>()),
              static_cast<double>(platform::unix_seconds() + 3600), 2.0);
  EXPECT_EQ(http_call(port(), "GET", "/healthz").body,
            R"({"service":"quillamore-helper","version":"0.2.20","lan_mode":false,"debug_logging":true})");

  // Zero minutes ends the logging at once and stores 0 as the end time instead of the current
  // time.
  auto stop = http_call(port(), "POST", "/debug-logging", {bearer(), {"content-type", "application/json"}},
                      R"({"minutes":0})");
  EXPECT_EQ(stop.body, R"({"active":false,"ok":true,"until":0})");
  EXPECT_FALSE(config::debug_logging_active());
}

// A request line may carry a whole URL, as a client sends to a proxy. The server has to drop the
// scheme and the authority before the token check, the routing and the log, whatever the case of
// the scheme. The 8765 in the targets is not the port connected to and plays no part. A URL
// without a path counts as "/", and a token in the query is logged as REDACTED.
TEST_F(BridgeTest, AbsoluteFormTargetsAreRoutedAndLoggedByTheirPath) {
  struct Case {
    std::string target;
    Headers headers;
    int status;
    std::string logged;  // the departure line's URI, or empty when the path is quiet
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8765/healthz", {}, 200, ""},  // no token needed, not logged
      {"HTTP://localhost:8765/healthz?x=1", {}, 200, ""},
      {"http://127.0.0.1:8765/pair", {{"origin", "quillamore://localhost"}}, 200, "/pair"},
      {"https://127.0.0.1:8765?token=" + token_, {}, 200, "/?token=REDACTED"},
      {"http://127.0.0.1:8765", {bearer()}, 200, "/"},
      {"http://127.0.0.1:8765/healthz/", {}, 401, "/healthz/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Starts a new section of the log, so messages_since() returns the lines of this request and
    // not those of the case before.
    mark();
    auto r = http_call(port(), "GET", c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    auto lines = messages_since();
    if (c.logged.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, which is when the list
      // has an element, so front() is not called on an empty vector.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // ASSERT, not EXPECT: the next line reads the second entry and must not run when there are
      // fewer.
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[1], "[req] GET " + c.logged + " -> " + std::to_string(c.status));
    }
  }
  EXPECT_EQ(http_call(port(), "GET", "http://127.0.0.1:8765/pair", {{"origin", "quillamore://localhost"}}).body,
            nlohmann::json({{"token", token_}}).dump());
}

// Shows which check answers first. A wrong content type is 415 even when the body is valid, and an
// oversized body is 413 although its blanks would not parse either. Broken JSON is 400, and JSON
// of the wrong shape is 422 with the field named where one is at fault. A byte order mark, a
// repeated key and an incomplete content-type parameter are refused, not tolerated.
TEST_F(BridgeTest, JsonBodyRefusalsChangeNothing) {
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string json = "application/json";
  struct Case {
    std::string path, content_type, body;
    int status;
    std::string prefix;
  };
  // Boundary rows: 2 * 1024 * 1024 + 1 blanks are one byte over the 2 MiB limit, and
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. The row with an
  // embedded NUL passes its length, 17, to the string constructor, which would otherwise stop at
  // the NUL and test a merely truncated body.
  std::vector<Case> cases = {
      {"/lan-mode", "text/plain", R"({"enabled":true})", 415, "Expected request with `Content-Type: application/json`"},
      {"/lan-mode", "", R"({"enabled":true})", 415, "Expected request with `Content-Type: application/json`"},
      {"/lan-mode", json, "", 400, parse},
      {"/lan-mode", json, R"({"enabled":tr)", 400, parse},
      {"/lan-mode", json, "\xEF\xBB\xBF{\"enabled\":true}", 400, parse},
      {"/lan-mode", json, std::string("{\"enabled\":\0true}", 17), 400, parse},
      {"/lan-mode", "application/json; charset", R"({"enabled":true})", 415, "Expected request"},
      {"/lan-mode", "application/json;", R"({"enabled":true})", 415, "Expected request"},
      {"/lan-mode", json, "{}", 422, shape + "missing field `enabled`"},
      {"/lan-mode", json, R"({"Enabled":true})", 422, shape + "missing field `enabled`"},
      {"/lan-mode", json, R"({"enabled":"yes"})", 422, shape + "enabled: "},
      {"/lan-mode", json, R"({"enabled":true,"enabled":true})", 422, shape},
      {"/lan-mode", json, R"("enabled")", 422, shape},
      {"/lan-mode", json, std::string(2 * 1024 * 1024 + 1, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"/debug-logging", json, R"({"minutes":-1})", 422, shape + "minutes: "},
      {"/debug-logging", json, R"({"minutes":1.5})", 422, shape + "minutes: "},
      {"/debug-logging", json, R"({"minutes":18446744073709551616})", 422, shape + "minutes: "},
      {"/debug-logging", json, R"({"minutes":"5"})", 422, shape + "minutes: "},
      {"/debug-logging", json, "{}", 422, shape + "missing field `minutes`"},
      {"/debug-logging", "text/plain", R"({"minutes":5})", 415, "Expected request"},
  };
  for (const auto& c : cases) {
    Headers h = {bearer()};
    // A row with no content type sends no such header at all, which has to be refused like a wrong
    // one.
    if (!c.content_type.empty()) h.push_back({"content-type", c.content_type});
    auto res = http_call(port(), "POST", c.path, h, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body.substr(0, 40);
    // Compares the start only, so the detail that follows each prefix is free to vary.
    EXPECT_EQ(res.body.substr(0, c.prefix.size()), c.prefix) << c.path << " " << c.body.substr(0, 40);
    EXPECT_EQ(res.header("content-type").value_or(""), PLAIN) << c.path << " " << c.body.substr(0, 40);
  }
  // A bare number or boolean has no field to blame, so the message names the expected struct
  // instead. Those names are part of the answer's text, and renaming one in the server changes it.
  auto top = http_call(port(), "POST", "/lan-mode", {bearer(), {"content-type", json}}, "5");
  EXPECT_NE(top.body.find("struct LanModeBody"), std::string::npos) << top.body;
  auto top2 = http_call(port(), "POST", "/debug-logging", {bearer(), {"content-type", json}}, "true");
  EXPECT_NE(top2.body.find("struct DebugLoggingBody"), std::string::npos) << top2.body;

  // Several refused bodies asked for `enabled` true, so a handler that applied a value before it
  // had checked the whole body would show up here.
  EXPECT_FALSE(config::lan_mode());
  EXPECT_EQ(config::snapshot().debug_log_until, 0u);
}

// A failed save is reported but not rolled back: the client gets a 500 with the system's reason,
// while the log still has the line announcing the setting.
TEST_F(BridgeTest, SettingsThatCannotBeSavedAnswer500) {
  const std::filesystem::path file = dir_ / "helper-config.json";
  // The regular file has to go first, since create_directories cannot make a folder where a file
  // stands. The inner folder keeps the new one from being empty, so it cannot simply be replaced.
  // The expected text is Linux's EISDIR, error 21.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "inside");  // a write cannot take the file's place
  const Headers h = {bearer(), {"content-type", "application/json"}};
  struct Case {
    std::string path, body, line;
  };
  const Case cases[] = {
      {"/lan-mode", R"({"enabled":true})", "[config] lan_mode set to true (applies on next restart)"},
      {"/debug-logging", R"({"minutes":5})", "[config] request-body logging enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    mark();
    auto r = http_call(port(), "POST", c.path, h, c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("content-type").value_or(""), PLAIN);
    EXPECT_EQ(r.body, "could not save the setting: Is a directory (os error 21)");
    auto lines = messages_since();
    // Both lines are searched for in the whole section, so their order and any request lines
    // around them do not matter.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[config] write failed: Is a directory (os error 21)"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
  }
  // The changes hold in memory until the next start.
  EXPECT_TRUE(config::lan_mode());
  EXPECT_TRUE(config::debug_logging_active());
}

// /pair hands out the token to a caller that has none yet, so the origin is what decides. Unlike
// other routes, which serve an unlisted origin and leave out a header, this one refuses with 403.
TEST_F(BridgeTest, PairAnswersAllowlistedOriginsOnly) {
  auto ok = http_call(port(), "GET", "/pair", {{"origin", "quillamore://localhost"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, nlohmann::json({{"token", token_}}).dump());
  EXPECT_EQ(ok.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(ok.header("access-control-allow-origin").value_or(""), "quillamore://localhost");

  struct Case {
    std::optional<std::string> origin;
    std::string shown;
  };
  // `shown` is the origin as the log quotes it. In the raw strings a quote, a backslash and a tab
  // each appear as a two-character escape, so a header value cannot close the quotes early or put
  // a control character into the line.
  std::vector<Case> cases = {
      {std::nullopt, R"("")"},
      {"http://localhost:5174", R"("http://localhost:5174")"},
      {"http://a\"b\\c\td", R"("http://a\"b\\c\td")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    mark();
    Headers h;
    if (c.origin) h.push_back({"origin", *c.origin});
    auto res = http_call(port(), "GET", "/pair", h);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "origin not allowed");
    EXPECT_EQ(res.header("content-type").value_or(""), PLAIN);
    auto lines = messages_since();
    auto refused = std::find(lines.begin(), lines.end(), "[pair] refused: origin " + c.shown + " not on the allowlist");
    EXPECT_NE(refused, lines.end()) << c.shown;
  }
}

// Swaps the lookup while one server keeps running, so the second answer also shows that the
// address is looked up again and not kept from the first request. When the lookup finds nothing,
// the reply falls back to loopback; the port stays the same.
TEST_F(BridgeTest, LocalIpUsesTheLookupAndFallsBack) {
  platform::set_local_ipv4_lookup([] { return std::optional<std::string>("192.168.4.20"); });
  auto res = http_call(port(), "GET", "/localip", {bearer()});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ip":"192.168.4.20","lovensePort":6010})");
  EXPECT_EQ(res.header("content-type").value_or(""), "application/json");
  platform::set_local_ipv4_lookup([] { return std::optional<std::string>(); });
  EXPECT_EQ(http_call(port(), "GET", "/localip", {bearer()}).body, R"({"ip":"127.0.0.1","lovensePort":6010})");
}

TEST_F(BridgeTest, DebugLogAnswersTheLast300Lines) {
  auto few = nlohmann::json::parse(http_call(port(), "GET", "/debug-log", {bearer()}).body);
  // Read after the answer, so the two lists are equal only if serving /debug-log adds no log line
  // of its own. A log line for this route would break the comparison.
  auto now = logger::recent(300);
  // Makes sure that this part sees a log shorter than the cap, where all of it is returned.
  EXPECT_LT(few["lines"].size(), 300u);
  EXPECT_EQ(few["lines"].get<std::vector<std::string>>(), now);

  for (int i = 0; i < 400; ++i) logger::write_line("[test] line " + std::to_string(i));
  auto res = http_call(port(), "GET", "/debug-log" + token_query());
  EXPECT_EQ(res.header("content-type").value_or(""), "application/json");
  auto lines = nlohmann::json::parse(res.body)["lines"].get<std::vector<std::string>>();
  // ASSERT, because front() and back() below need a list with elements.
  ASSERT_EQ(lines.size(), 300u);
  static const std::regex STAMPED(R"(^\[\d\d:\d\d:\d\d\.\d\d\dU\] .*)");
  EXPECT_TRUE(std::regex_match(lines.front(), STAMPED)) << lines.front();
  EXPECT_EQ(strip_stamp(lines.front()), "[test] line 100");
  EXPECT_EQ(strip_stamp(lines.back()), "[test] line 399");
}

// The body is taken as plain text whatever its content type says: the request is labelled JSON,
// yet the words go to the log as they are. The size limit and the UTF-8 check come before anything
// is written.
TEST_F(BridgeTest, LogPostWritesBrowserLines) {
  struct Case {
    std::string body;
    int status;
    std::string line_or_prefix;
  };
  // A newline is logged as a backslash and an 'n', so one post stays one line. The 2 MiB row is
  // exactly at the limit and is accepted, then cut for the log: the prefix "[browser] " takes 10
  // bytes of MESSAGE_LIMIT, and the count in brackets is that of the uncut message, 2097152 + 10 =
  // 2097162. In the refused row, C3 opens a two-byte sequence that '(' cannot continue.
  std::vector<Case> cases = {
      {"hello from the page", 204, "[browser] hello from the page"},
      {"two\nlines", 204, "[browser] two\\nlines"},
      // The page's own lines are its words, shown unquoted; still one line of bounded size.
      {std::string(2 * 1024 * 1024, 'b'), 204,
       "[browser] " + std::string(logger::MESSAGE_LIMIT - 10, 'b') + "\xE2\x80\xA6(2097162 bytes)"},
      {"", 204, "[browser] "},
      {"caf\xC3\xA9", 204, "[browser] caf\xC3\xA9"},
      {"bad \xC3(", 400, "Request body didn't contain valid UTF-8: "},
      {std::string(2 * 1024 * 1024 + 1, 'x'), 413, "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    mark();
    auto res = http_call(port(), "POST", "/log", {bearer(), {"content-type", "application/json"}}, c.body);
    EXPECT_EQ(res.status, c.status) << c.body.substr(0, 40);
    auto lines = messages_since();
    // Counts the browser lines apart from the others, since the section may also hold the server's
    // lines about the request itself.
    auto browser = std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("[browser]"); });
    if (c.status == 204) {
      EXPECT_EQ(res.body, "");
      // A 204 has no body, and the answer must not announce a length for one, not even zero.
      EXPECT_FALSE(res.header("content-length").has_value());
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line_or_prefix), lines.end()) << c.body;
      EXPECT_EQ(browser, 1);
    } else {
      EXPECT_EQ(res.body.substr(0, c.line_or_prefix.size()), c.line_or_prefix);
      EXPECT_EQ(res.header("content-type").value_or(""), PLAIN);
      EXPECT_EQ(browser, 0);
    }
  }
}

// Each GET row gets one header further than those before it, so the message tells which check
// stopped it: Connection, then Upgrade, then the version, then the key. Connection is read as a
// list, and both it and Upgrade are matched without regard to case.
TEST_F(BridgeTest, GameLinkHandshakeRefusalsInOrder) {
  const std::string target = "/game-link" + token_query();
  struct Case {
    std::string method;
    Headers headers;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"POST", {}, 405, ""},  // the route serves GET only
      {"GET", {}, 400, "Connection header did not include 'upgrade'"},
      {"GET", {{"connection", "close"}}, 400, "Connection header did not include 'upgrade'"},
      {"GET", {{"connection", "close, Upgrade"}}, 400, "`Upgrade` header did not include 'websocket'"},
      {"GET", {{"connection", "close,upgrade"}, {"upgrade", "h2c"}}, 400, "`Upgrade` header did not include 'websocket'"},
      {"GET", {{"connection", "close, UPGRADE"}, {"upgrade", "WebSocket"}}, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"GET", {{"connection", "close, upgrade"}, {"upgrade", "websocket"}, {"sec-websocket-version", "8"}}, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"GET", {{"connection", "close, upgrade"}, {"upgrade", "websocket"}, {"sec-websocket-version", "13"}}, 400,
       "`Sec-WebSocket-Key` header missing"},
  };
  for (const auto& c : cases) {
    auto res = http_call(port(), c.method, target, c.headers);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.body);
    if (!c.body.empty()) EXPECT_EQ(res.header("content-type").value_or(""), PLAIN) << c.body;
  }
  // A complete set of handshake fields for the requests below, so that what gets them refused is
  // the method, the HTTP version or the missing token and not a header.
  const std::string handshake =
      "upgrade: websocket\r\nsec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // HEAD reaches the handler and is refused for its method.
  auto head = parse_responses(raw_exchange(port(), "HEAD " + target + " HTTP/1.1\r\nhost: x\r\nconnection: close, upgrade\r\n" +
                                                       handshake + "\r\n"),
                              /*heads_only=*/true);
  // The answers to HEAD are parsed as heads only, because no body follows even if the head gives a
  // length.
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(head[0].status, 405);
  // An HTTP/1.0 connection cannot be taken over.
  auto old = parse_responses(raw_exchange(port(), "GET " + target + " HTTP/1.0\r\nhost: x\r\nconnection: upgrade\r\n" + handshake + "\r\n"));
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].status, 426);
  EXPECT_EQ(old[0].body, "WebSocket request couldn't be upgraded since no upgrade state was present");
  // Without the token the token check answers first.
  auto no_token = parse_responses(raw_exchange(port(), "GET /game-link HTTP/1.1\r\nhost: x\r\nconnection: close, upgrade\r\n" +
                                                           handshake + "\r\n"));
  ASSERT_EQ(no_token.size(), 1u);
  EXPECT_EQ(no_token[0].status, 401);
  // None of the refused attempts may log a line of the game link, since that prefix marks a
  // connection that was really handed over.
  for (const auto& line : recent_messages()) EXPECT_FALSE(line.starts_with("[game-link]")) << line;
}

// Checks the hand-over twice: first byte for byte on a raw connection, to see exactly which fields
// the 101 carries, then with a WebSocket client, to see that the socket is usable afterwards.
TEST_F(BridgeTest, GameLinkUpgrade) {
  mark();
  auto raw = raw_exchange_from(port(),
                           "GET /game-link" + token_query() +
                               " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
                               "sec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "sec-websocket-protocol: chat, superchat\r\norigin: https://quillamore.app\r\n\r\n",
                           3000, /*stop_after_head=*/true);
  auto answers = parse_responses(raw.bytes);
  // The exchange stops after the head because a 101 leaves the connection open, and waiting for
  // its end would run into the time-out.
  ASSERT_EQ(answers.size(), 1u) << raw.bytes;
  const auto& res = answers[0];
  EXPECT_EQ(res.status, 101);
  // Derived from the key sent above: SHA-1 over the key and the protocol's fixed GUID, in base64.
  // Another key in the request needs another value here.
  EXPECT_EQ(res.header("sec-websocket-accept").value_or(""), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(res.header("connection").value_or(""), "upgrade");
  EXPECT_EQ(res.header("upgrade").value_or(""), "websocket");
  // The client offered two subprotocols and the server picks none. It says so by leaving the field
  // out, and naming one that was not agreed on would make a browser fail the connection.
  EXPECT_FALSE(res.header("sec-websocket-protocol").has_value());
  EXPECT_EQ(res.header("access-control-allow-private-network").value_or(""), "true");
  EXPECT_EQ(res.header("access-control-allow-origin").value_or(""), "https://quillamore.app");
  // Nothing but the handshake and the layers' fields.
  std::vector<std::string> names;
  for (const auto& [name, value] : res.headers) names.push_back(name);
  std::sort(names.begin(), names.end());
  // Sorted, so the order on the wire is free, but the list is complete: a field newly added to the
  // 101 fails here until it is listed.
  EXPECT_EQ(names, (std::vector<std::string>{"access-control-allow-origin", "access-control-allow-private-network",
                                             "connection", "sec-websocket-accept", "upgrade", "vary"}));
  auto lines = messages_since();
  // The log names the peer's port, which the system picks for each connection, so the exchange has
  // to report its local port for the expected line to be built.
  const std::string expected = "[game-link] browser ws upgrade from 127.0.0.1:" + std::to_string(raw.local_port);
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());

  // A real client: the session holds the socket open and takes messages until it is closed.
  WsClient ws(port(), "/game-link", {bearer(), {"sec-websocket-protocol", "chat"}});
  ASSERT_TRUE(ws.ok()) << ws.error();
  EXPECT_FALSE(ws.handshake_header("sec-websocket-protocol").has_value());
  // A true result tells that the frame was sent, not that the session acted on it; the binary
  // frame after it shows that the connection outlives the first message.
  EXPECT_TRUE(ws.send_text(R"({"type":"toy-added"})"));
  EXPECT_TRUE(ws.send_binary("x"));
  ws.close();
}
