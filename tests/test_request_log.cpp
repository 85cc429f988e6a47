// The request log as the bridge router writes it: quiet paths, masked tokens,
// shortened user agents, body snippets and the body-read limit.
#include <gtest/gtest.h>

#include <algorithm>

#include "config.hpp"
#include "proxy/handlers.hpp"
#include "support/bridge_fixture.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"

using namespace testing_support;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;


// Sends one HTTP exchange at a time to the bridge and returns the log messages written since the
// mark, so a test can compare the whole list and notice a missing or extra line.
class RequestLogTest : public BridgeTest {
 protected:
  // The messages of one exchange, with the client port masked.
  std::vector<std::string> exchange(const std::string& method, const std::string& target, Headers headers = {},
                                    std::string body = {}, int* status = nullptr) {
    // The mark comes before the call because messages_since() starts from it; otherwise lines of
    // an earlier exchange would be in the result.
    mark();
    auto res = http_call(port(), method, target, std::move(headers), std::move(body));
    if (status) *status = res.status;
    std::vector<std::string> out;
    for (const auto& m : messages_since()) out.push_back(mask_port(m));
    return out;
  }
};

}  // namespace

TEST(RequestLogText, RedactAndSnippet) {
  EXPECT_EQ(proxy::redact_uri(""), "");
  // A parameter is masked when its name is exactly token and an equals sign follows; the bare b is
  // left as it is.
  EXPECT_EQ(proxy::redact_uri("a=1&token=abc&b"), "a=1&token=REDACTED&b");
  // A bare token, Token and tokens don't match. An empty value is still replaced by REDACTED.
  EXPECT_EQ(proxy::redact_uri("token&Token=x&tokens=y&token="), "token&Token=x&tokens=y&token=REDACTED");
  // Empty pieces between ampersands stay in place, and the value is replaced without being
  // decoded, so a malformed escape does no harm.
  EXPECT_EQ(proxy::redact_uri("&&token=%zz&"), "&&token=REDACTED&");

  EXPECT_EQ(proxy::body_snippet("", 512), "");
  EXPECT_EQ(proxy::body_snippet("abc", 3), "\"abc\"");
  // Four bytes against a limit of 3: three are shown, then an ellipsis and the number of bytes
  // left out, 4 - 3 = 1. A body exactly at the limit gets no such tail.
  EXPECT_EQ(proxy::body_snippet("abcd", 3), "\"abc\xE2\x80\xA6[+1B]\"");
  // The line feed is escaped, which keeps the snippet on one log line; tab, carriage return and
  // quote pass through unchanged.
  EXPECT_EQ(proxy::body_snippet("a\nb\tc\r\"d", 512), "\"a\\nb\tc\r\"d\"");
  // A byte that isn't valid UTF-8 is replaced by U+FFFD, so the snippet remains valid text.
  EXPECT_EQ(proxy::body_snippet("x\xFFy", 512), "\"x\xEF\xBF\xBDy\"");
  // A character cut at the limit becomes U+FFFD too.
  EXPECT_EQ(proxy::body_snippet("ab\xC3\xA9", 3), "\"ab\xEF\xBF\xBD\xE2\x80\xA6[+1B]\"");
}

TEST_F(RequestLogTest, QuietPathsAndPreflightsWriteNothing) {
  struct Case {
    std::string method, target;
    bool logged;
  };
  // The path is compared exactly and without its query: /healthz?x=1 is quiet, while /healthz/
  // with a trailing slash is logged. OPTIONS is quiet even on that path.
  std::vector<Case> cases = {
      {"GET", "/healthz", false},
      {"GET", "/healthz?x=1", false},
      {"GET", "/localip?a=1&token=" + token_, false},
      {"GET", "/lovense-poll?token=" + token_, false},
      {"GET", "/debug-log?token=" + token_, false},
      {"OPTIONS", "/log", false},
      {"OPTIONS", "/healthz/", false},
      {"GET", "/healthz/", true},
      {"GET", "/localip/", true},
      {"POST", "/healthz", false},  // quiet whatever the method
  };
  for (const auto& c : cases) {
    auto lines = exchange(c.method, c.target);
    auto req = std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("[req]"); });
    // A logged exchange has two [req] lines, one on arrival and one with the status. Counting by
    // prefix leaves room for lines from elsewhere.
    EXPECT_EQ(req, c.logged ? 2 : 0) << c.method << " " << c.target;
  }
  int status = 0;
  EXPECT_EQ(exchange("GET", "/healthz/", {}, {}, &status),
            (std::vector<std::string>{"[req] GET /healthz/ from 127.0.0.1:PORT", "[req] GET /healthz/ -> 401"}));
  EXPECT_EQ(status, 401);
}

TEST_F(RequestLogTest, LinesShowTheMaskedUriAndTheStatus) {
  struct Case {
    std::string target, shown;
    int status;
  };
  // With the right token in the query an unknown path answers 404, without it 401. /lan-mode
  // exists but not for GET, hence 405. Other parameters and a lone question mark are shown
  // unchanged.
  std::vector<Case> cases = {
      {"/nowhere?a=1&token=" + token_ + "&b=2", "/nowhere?a=1&token=REDACTED&b=2", 404},
      {"/nowhere?token&Token=abc&x", "/nowhere?token&Token=abc&x", 401},
      {"/nowhere?", "/nowhere?", 401},
      {"/nowhere", "/nowhere", 401},
      {"/nowhere?token=", "/nowhere?token=REDACTED", 401},
      {"/lan-mode?token=" + token_, "/lan-mode?token=REDACTED", 405},
  };
  for (const auto& c : cases) {
    int status = 0;
    auto lines = exchange("GET", c.target, {}, {}, &status);
    EXPECT_EQ(status, c.status) << c.target;
    EXPECT_EQ(lines, (std::vector<std::string>{"[req] GET " + c.shown + " from 127.0.0.1:PORT",
                                               "[req] GET " + c.shown + " -> " + std::to_string(c.status)}))
        << c.target;
  }
  // The authorization header is never written.
  auto lines = exchange("GET", "/nowhere", {bearer()});
  // The 404, where the same path gave 401 above, shows that the header was accepted, so the real
  // token did travel with this request.
  EXPECT_EQ(lines, (std::vector<std::string>{"[req] GET /nowhere from 127.0.0.1:PORT", "[req] GET /nowhere -> 404"}));
  for (const auto& l : recent_messages()) EXPECT_EQ(l.find(token_), std::string::npos) << l;
}

TEST_F(RequestLogTest, UserAgentPart) {
  // 80 characters are still shown whole. The 82-character agent is cut to its first 80 plus an
  // ellipsis, without a count of what was dropped.
  const std::string ua80(80, 'u');
  struct Case {
    // With nullopt no header is sent; an empty string sends one with an empty value. Both leave
    // the part out of the line.
    std::optional<std::string> ua;
    std::string part;
  };
  std::vector<Case> cases = {
      {std::nullopt, ""},
      {"", ""},
      {"Game/1.0 (Engine)", " ua=\"Game/1.0 (Engine)\""},
      {ua80, " ua=\"" + ua80 + "\""},
      {ua80 + "vw", " ua=\"" + ua80 + "\xE2\x80\xA6\""},
      {"caf\xC3\xA9", ""},  // not header text: treated as absent
  };
  for (const auto& c : cases) {
    Headers h = {bearer()};
    if (c.ua) h.push_back({"user-agent", *c.ua});
    auto lines = exchange("GET", "/nowhere", h);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[req] GET /nowhere from 127.0.0.1:PORT" + c.part) << c.ua.value_or("(none)");
  }
}

TEST_F(RequestLogTest, BodySnippetsWhileDetailedLoggingIsOn) {
  config::set_debug_logging(60);
  const std::string head = "[req] POST /log from 127.0.0.1:PORT";
  struct Case {
    std::string body, part;
  };
  // 600 bytes against a limit of 512 leave 600 - 512 = 88 for the tail, while 512 fit exactly. An
  // empty body adds nothing, not even a pair of quotes.
  std::vector<Case> cases = {
      {std::string(600, 'a'), " body=\"" + std::string(512, 'a') + "\xE2\x80\xA6[+88B]\""},
      {std::string(512, 'b'), " body=\"" + std::string(512, 'b') + "\""},
      {"line one\nline two", " body=\"line one\\nline two\""},
      {"bad \xFF byte", " body=\"bad \xEF\xBF\xBD byte\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto lines = exchange("POST", "/log", {bearer()}, c.body);
    // The route may write lines of its own between arrival and status, so just the first and last
    // line are compared.
    ASSERT_GE(lines.size(), 2u) << c.body.substr(0, 20);
    EXPECT_EQ(lines.front(), head + c.part);
    // The route refuses invalid UTF-8 with 400, but by then the arrival line has already shown the
    // body.
    EXPECT_EQ(lines.back(), c.body == "bad \xFF byte" ? "[req] POST /log -> 400" : "[req] POST /log -> 204");
  }

  // A request that the token check refuses is logged with its body and its 401.
  auto refused = exchange("POST", "/log", {}, "hello");
  EXPECT_EQ(refused, (std::vector<std::string>{head + " body=\"hello\"", "[req] POST /log -> 401"}));

  config::set_debug_logging(0);
  auto quiet = exchange("POST", "/log", {bearer()}, std::string(600, 'a'));
  ASSERT_FALSE(quiet.empty());
  EXPECT_EQ(quiet.front(), head);
}

TEST_F(RequestLogTest, BodiesOverTheReadLimitReachTheHandlerEmpty) {
  config::set_debug_logging(60);
  const std::string over(4 * 1024 * 1024 + 1, 'z');
  int status = 0;
  auto lines = exchange("POST", "/log" + token_query(), {}, over, &status);
  EXPECT_EQ(status, 204);
  // An oversized body doesn't end the request. The read error gets a line of its own first, the
  // arrival line has no body part, and the handler logs an empty [browser] line and answers 204.
  EXPECT_EQ(lines, (std::vector<std::string>{"[req] body read error from 127.0.0.1:PORT: length limit exceeded",
                                             "[req] POST /log?token=REDACTED from 127.0.0.1:PORT", "[browser] ",
                                             "[req] POST /log?token=REDACTED -> 204"}));

  // A JSON route then refuses the empty body as unparsable.
  auto res = http_call(port(), "POST", "/lan-mode", {bearer(), {"content-type", "application/json"}}, over);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << res.body;

  // Exactly 4 MiB is read and logged; the route itself refuses it for its own limit.
  const std::string exact(4 * 1024 * 1024, 'z');
  lines = exchange("POST", "/log", {bearer()}, exact, &status);
  EXPECT_EQ(status, 413);
  // The tail counts 4194304 - 512 = 4193792 bytes, so the whole body had been read before the
  // route answered 413.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[req] POST /log from 127.0.0.1:PORT body=\"" + std::string(512, 'z') + "\xE2\x80\xA6[+4193792B]\"",
                       "[req] POST /log -> 413"}));
}

TEST_F(RequestLogTest, UpgradesAreLoggedWith101) {
  mark();
  {
    WsClient ws(port(), "/game-link" + token_query());
    ASSERT_TRUE(ws.ok()) << ws.error();
    ws.close();
  }
  std::vector<std::string> lines;
  // The session's own lines are not the request log's.
  for (const auto& m : messages_since())
    if (!m.starts_with("[buttplug]")) lines.push_back(mask_port(m));
  // The upgrade has the usual pair of lines, with 101 as its status, and the route's own line
  // stands between them.
  EXPECT_EQ(lines, (std::vector<std::string>{"[req] GET /game-link?token=REDACTED from 127.0.0.1:PORT",
                                             "[game-link] browser ws upgrade from 127.0.0.1:PORT",
                                             "[req] GET /game-link?token=REDACTED -> 101"}));
}
