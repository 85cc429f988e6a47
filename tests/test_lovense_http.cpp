// The Lovense emulator's router and the poll route, through real HTTP on an
// ephemeral loopback port.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "logger.hpp"
#include "proxy/handlers.hpp"
#include "proxy/lovense.hpp"
#include "proxy/routers.hpp"
#include "support/http_client.hpp"
#include "support/server_fixture.hpp"
#include "support/tcp_client.hpp"
#include "platform/runtime.hpp"

using namespace testing_support;
using nlohmann::json;

namespace {

// Compared as text, so key order and spacing count as well as the values.
const std::string OK_BODY = R"({"code":200,"type":"OK"})";
const std::string VARY = "origin, access-control-request-method, access-control-request-headers";

// Gives a test its own server and uses two views of the outcome: the log lines since the last
// mark() and the messages waiting in the poll queue. Both the log and that queue are shared by the
// whole process, so a test marks and drains between cases.
class LovenseHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no session registered, forwarded messages go to the poll queue, where forwarded() finds
    // them. Draining afterwards removes what an earlier test left there.
    proxy::register_active_ws(nullptr);
    proxy::drain_pending_lovense();
    server_.emplace(proxy::lovense_router());
    mark();
  }
  void TearDown() override { server_.reset(); }

  unsigned short port() const { return server_->port(); }

  HttpResponse send(const std::string& method, const std::string& target, const std::string& body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    r.headers = std::move(headers);
    return http_request("127.0.0.1", port(), r);
  }
  HttpResponse post_json(const std::string& target, const std::string& body) {
    return send("POST", target, body, {{"content-type", "application/json"}});
  }

  // Starts a new section of the log; lines() shows what was logged after it.
  void mark() {
    // The counter makes the text unique, so an older mark still in the ring cannot be taken for
    // the current one.
    mark_ = "[test] mark " + std::to_string(++marks_);
    logger::write_line(mark_);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& m : recent_messages()) {
      // Restarts the list at the current mark, which leaves the messages after it. Had the mark
      // dropped out of the ring, the whole ring would be returned.
      if (m == mark_) out.clear();
      else out.push_back(std::move(m));
    }
    return out;
  }
  std::vector<std::string> lines_with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Intensities queued for the poll since the last call, oldest first.
  static std::vector<std::int64_t> forwarded() {
    std::vector<std::int64_t> out;
    // Draining empties the queue, so a second call in a row returns nothing.
    for (const auto& m : proxy::drain_pending_lovense()) {
      // The expected object borrows the message's own intensity, so this checks the other fields
      // and that there are no extra ones; the callers check the number.
      EXPECT_EQ(m, json({{"action", "vibrate"}, {"intensity", m.at("intensity")}, {"lovense", true}}));
      out.push_back(m.at("intensity").get<std::int64_t>());
    }
    return out;
  }

  // Optional so that SetUp can clear the shared state before the server starts and TearDown can
  // stop it at a known point.
  std::optional<TestServer> server_;
  std::string mark_;
  int marks_ = 0;
};

// The methods of an allow value, in byte order.
std::vector<std::string> method_set(const std::string& allow) {
  std::vector<std::string> out;
  std::string item;
  // The added comma closes the last item, so "GET,HEAD" yields two entries. Empty items are
  // skipped, and a missing header passed as "" yields an empty list.
  for (char ch : allow + ",") {
    if (ch == ',') {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else if (ch != ' ') {
      item += ch;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(LovenseHttp, LevelRoutesScaleTheQueryLevel) {
  struct Case {
    std::string target;
    std::string line;  // the handler's log line
    std::int64_t intensity;
  };
  // A level from 0 to 20 becomes an intensity by a factor of 5, with values outside brought to the
  // nearest end: 25 gives 100 and -3 gives 0, while the log keeps the number as sent. Text that is
  // not a number counts as 0. "%2B4" decodes to "+4" and is read as 4, but a bare + decodes to a
  // space and gives 0. V counts when v is absent, even a bad v hides it, and of two v the last one
  // wins.
  const std::vector<Case> cases = {
      {"/Vibrate?v=10", "[lovense] GET /Vibrate v=10 (raw=0-20)", 50},
      {"/Vibrate?v=25", "[lovense] GET /Vibrate v=25 (raw=0-20)", 100},
      {"/Vibrate?v=-3", "[lovense] GET /Vibrate v=-3 (raw=0-20)", 0},
      {"/Vibrate?v=abc", "[lovense] GET /Vibrate v=0 (raw=0-20)", 0},
      {"/Vibrate?v=", "[lovense] GET /Vibrate v=0 (raw=0-20)", 0},
      {"/Vibrate", "[lovense] GET /Vibrate v=0 (raw=0-20)", 0},
      {"/Vibrate?V=4", "[lovense] GET /Vibrate v=4 (raw=0-20)", 20},
      {"/Vibrate?v=x&V=4", "[lovense] GET /Vibrate v=0 (raw=0-20)", 0},
      {"/Vibrate?v=%2B4", "[lovense] GET /Vibrate v=4 (raw=0-20)", 20},
      {"/Vibrate?v=+4", "[lovense] GET /Vibrate v=0 (raw=0-20)", 0},
      {"/Vibrate?v=2&v=10", "[lovense] GET /Vibrate v=10 (raw=0-20)", 50},
      {"/Rotate?v=10", "[lovense] GET /Rotate v=10", 50},
      {"/Pump?v=10", "[lovense] GET /Pump v=10", 50},
      {"/Stop?v=10", "[lovense] GET /Stop", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    mark();
    auto r = send("GET", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, OK_BODY);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("vary"), VARY);
    EXPECT_EQ(lines_with("[lovense] GET"), std::vector<std::string>{c.line});
    EXPECT_EQ(forwarded(), std::vector<std::int64_t>{c.intensity});
  }
}

TEST_F(LovenseHttp, FunctionGrammarThroughGetAndPostCommand) {
  struct Case {
    std::string action;   // as sent in JSON and, with spaces as %20, in the query
    std::optional<std::int64_t> intensity;
  };
  // The highest level wins, not the last: 10 and 2 give 50. A Stop cancels what stands before it,
  // yet a level after it still counts, so "Stop,Pump:4" gives 20. Spaces around an item are
  // ignored, but not around the colon, and names are case-sensitive. An action with no usable item
  // is answered OK and forwards nothing.
  const std::vector<Case> cases = {
      {"Vibrate:10,Rotate:15", 75},
      {"Vibrate:4,Stop", 0},
      {"Stop,Pump:4", 20},
      {"Vibrate:25", 100},
      {" Vibrate:10 ,  Pump:2", 50},
      {"Stop", 0},
      {"vibrate:10", std::nullopt},
      {"Vibrate: 10", std::nullopt},
      {"Vibrate :10", std::nullopt},
      {"", std::nullopt},
  };
  auto as_query = [](std::string s) {
    // A raw space would end the target in the request line. The replacement contains no space, so
    // the search comes to an end.
    for (std::size_t p; (p = s.find(' ')) != std::string::npos;) s.replace(p, 1, "%20");
    return s;
  };
  auto expected = [](const Case& c) {
    // No intensity means no message at all, which differs from 0, a message that stops the toy.
    return c.intensity ? std::vector<std::int64_t>{*c.intensity} : std::vector<std::int64_t>{};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("action \"" + c.action + "\"");
    mark();
    auto r = send("GET", "/Function?action=" + as_query(c.action));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, OK_BODY);
    EXPECT_EQ(lines_with("[lovense] GET"), std::vector<std::string>{"[lovense] GET /Function action=\"" + c.action + "\""});
    EXPECT_EQ(forwarded(), expected(c));

    // The three paths lead to the same command handler, so the reply, log line and forwarded
    // message must agree.
    for (const std::string path : {"/command", "/Function", "/"}) {
      SCOPED_TRACE("POST " + path);
      mark();
      r = post_json(path, json({{"command", "Function"}, {"action", c.action}}).dump());
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, OK_BODY);
      EXPECT_EQ(lines_with("[lovense] command"),
                std::vector<std::string>{"[lovense] command=Function action=\"" + c.action + "\""});
      EXPECT_EQ(forwarded(), expected(c));
    }
  }
  // Only the lower-case key names the action.
  mark();
  EXPECT_EQ(send("GET", "/Function?Action=Vibrate:10").body, OK_BODY);
  EXPECT_EQ(lines_with("[lovense] GET"), std::vector<std::string>{"[lovense] GET /Function action=\"\""});
  EXPECT_TRUE(forwarded().empty());
}

TEST_F(LovenseHttp, ToyListIsTheSameOnEveryRoute) {
  // Later replies are compared with this exact text, not just with equal JSON.
  const std::string toys = proxy::lovense_toys_payload().dump();
  // The toys field is a string that itself holds JSON, hence the second parse.
  EXPECT_EQ(json::parse(json::parse(toys).at("data").at("toys").get<std::string>()),
            json::parse(R"({"qmore1":{"battery":100,"id":"qmore1","name":"max","nickName":"Quillamore","status":"1"}})"));

  struct Case {
    std::string method, target, body, line;
  };
  // /GetToysName is logged under the name /GetToys, and POST picks the command from the body
  // rather than from the path.
  const std::vector<Case> cases = {
      {"GET", "/", "", "[lovense] GET /, returning toy list (server identity)"},
      {"GET", "/GetToys", "", "[lovense] GET /GetToys, returning toy list"},
      {"GET", "/GetToysName", "", "[lovense] GET /GetToys, returning toy list"},
      {"POST", "/command", R"({"command":"GetToys"})", "[lovense] command=GetToys, returning toy list"},
      {"POST", "/GetToys", R"({"command":"GetToys"})", "[lovense] command=GetToys, returning toy list"},
      {"POST", "/", R"({"command":"GetToys"})", "[lovense] command=GetToys, returning toy list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    mark();
    auto r = c.method == "GET" ? send("GET", c.target) : post_json(c.target, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, toys);
    EXPECT_EQ(lines_with("[lovense]"), std::vector<std::string>{c.line});
  }
  EXPECT_TRUE(forwarded().empty());
}

TEST_F(LovenseHttp, PostCommandsWithoutHandlerAnswerOk) {
  struct Case {
    std::string body;
    std::string content_type;
    std::string line;
  };
  // A command that is not a string, a body that is not a JSON object and an empty body are all
  // logged as an empty command. "getToys" shows that names are case-sensitive and that the body is
  // read as JSON without a content type. The explicit length of 5 keeps the NUL byte in the body.
  const std::vector<Case> cases = {
      {R"({"command":5,"action":"Vibrate:10"})", "application/json", R"([lovense] command="" (no handler, returning OK))"},
      {"Vibrate:10", "text/plain", R"([lovense] command="" (no handler, returning OK))"},
      {"", "", R"([lovense] command="" (no handler, returning OK))"},
      {R"(["GetToys"])", "application/json", R"([lovense] command="" (no handler, returning OK))"},
      {R"({"command":"getToys"})", "", R"([lovense] command="getToys" (no handler, returning OK))"},
      // Not JSON, though a lenient reader would take the text before the NUL, or skip the mark.
      {std::string(R"({"command":"Function","action":"Vibrate:4"})") + std::string("\0junk", 5), "application/json",
       R"([lovense] command="" (no handler, returning OK))"},
      {"\xEF\xBB\xBF{\"command\":\"Function\",\"action\":\"Vibrate:4\"}", "application/json",
       R"([lovense] command="" (no handler, returning OK))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    mark();
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.content_type.empty()) headers.emplace_back("content-type", c.content_type);
    auto r = send("POST", "/command", c.body, headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, OK_BODY);
    EXPECT_EQ(lines_with("[lovense]"), std::vector<std::string>{c.line});
  }
  EXPECT_TRUE(forwarded().empty());

  // PatternV2 goes to the pattern player's command: SyncTime answers the clock.
  auto r = post_json("/command", R"({"command":"PatternV2","type":"SyncTime"})");
  EXPECT_EQ(r.status, 200);
  auto reply = json::parse(r.body);
  EXPECT_EQ(reply.at("code"), 200);
  EXPECT_EQ(reply.at("type"), "OK");
  // The time is in milliseconds: a clock in seconds would be a thousand times smaller and fail
  // this bound.
  EXPECT_GT(reply.at("data").at("time").get<std::int64_t>(), 1'600'000'000'000);
}

TEST_F(LovenseHttp, PresetLogsItsQueryAndForwardsNothing) {
  auto r = send("GET", "/Preset?name=pulse&note=a%22b");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, OK_BODY);
  const auto logged = lines_with("[lovense]");
  ASSERT_EQ(logged.size(), 1u);
  // The order of the logged pairs is not fixed, so either is accepted. The value is decoded from
  // %22 to a quote and then escaped again for the log.
  EXPECT_TRUE(logged[0] == R"([lovense] GET /Preset {"name": "pulse", "note": "a\"b"})" ||
              logged[0] == R"([lovense] GET /Preset {"note": "a\"b", "name": "pulse"})")
      << logged[0];

  mark();
  EXPECT_EQ(send("GET", "/Preset").body, OK_BODY);
  EXPECT_EQ(lines_with("[lovense]"), std::vector<std::string>{"[lovense] GET /Preset {}"});
  EXPECT_TRUE(forwarded().empty());
}

// No secret is registered with the logger here, so the value is hidden because its parameter is
// called token. The neighbouring parameters stay readable, both in the raw query of the fallback
// line and in the decoded one of /Preset.
TEST_F(LovenseHttp, TokenValuesNeverReachTheLovenseLines) {
  const std::string secret = "0123456789abcdef";
  send("GET", "/x?a=1&token=" + secret + "&b=2");
  send("GET", "/Preset?token=" + secret + "&name=p");
  send("GET", "http://127.0.0.1:6010/y?token=" + secret);
  const auto logged = lines_with("[lovense]");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "[lovense] UNMATCHED GET /x?a=1&token=REDACTED&b=2 body=");
  EXPECT_TRUE(logged[1] == R"([lovense] GET /Preset {"name": "p", "token": "REDACTED"})" ||
              logged[1] == R"([lovense] GET /Preset {"token": "REDACTED", "name": "p"})")
      << logged[1];
  EXPECT_EQ(logged[2], "[lovense] UNMATCHED GET /y?token=REDACTED body=");
  // Looks at the whole section, so the [req] lines are covered too.
  for (const auto& line : lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(LovenseHttp, AbsoluteFormTargetsAreRoutedAndLoggedByTheirPath) {
  // The port in the target differs from the server's own, which was chosen at start; the request
  // is still served by its path and query.
  auto r = send("GET", "http://127.0.0.1:6010/Vibrate?v=10");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, OK_BODY);
  EXPECT_EQ(forwarded(), std::vector<std::int64_t>{50});
  EXPECT_EQ(lines_with("[req] GET /Vibrate?v=10 -> 200").size(), 1u);
  // An upper-case scheme is accepted, and a target without a path counts as "/", which returns the
  // toy list.
  EXPECT_EQ(send("GET", "HTTP://localhost:6010").body, proxy::lovense_toys_payload().dump());
}

TEST_F(LovenseHttp, OptionsIsAnsweredOnEveryPathAndNeverLogged) {
  // The handler does not run, so /Vibrate?v=10 forwards nothing, and an unknown path gets 200
  // instead of 404.
  for (const std::string target : {"/", "/Vibrate?v=10", "/command", "/nowhere", "/GetToysName"}) {
    SCOPED_TRACE(target);
    mark();
    auto r = send("OPTIONS", target, {}, {{"origin", "https://game.example"}, {"access-control-request-method", "POST"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("vary"), VARY);
    // The list is the same for every path, whichever methods that path really routes.
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    EXPECT_FALSE(r.header("access-control-max-age"));
    EXPECT_FALSE(r.header("access-control-allow-credentials"));
    EXPECT_FALSE(r.header("access-control-allow-private-network"));
    EXPECT_EQ(lines(), std::vector<std::string>{});
  }
  EXPECT_TRUE(forwarded().empty());
}

TEST_F(LovenseHttp, WrongMethodOnRoutedPathIsAnsweredByTheRouter) {
  struct Case {
    std::string method, target, allow;
  };
  // A route for GET also takes HEAD, so allow names both. "/" has handlers for GET and POST, and
  // PUT is refused with all three listed.
  const std::vector<Case> cases = {
      {"POST", "/Vibrate", "GET,HEAD"},
      {"POST", "/GetToysName", "GET,HEAD"},
      {"GET", "/command", "POST"},
      {"PUT", "/", "GET,HEAD,POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    mark();
    auto r = send(c.method, c.target, c.method == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "");
    // Sorting both sides leaves the order of the methods in the header open.
    EXPECT_EQ(method_set(r.header("allow").value_or("")), method_set(c.allow));
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("vary"), VARY);
    EXPECT_TRUE(lines_with("[lovense]").empty());  // the fallback never sees it
    EXPECT_EQ(lines_with("[req] " + c.method + " " + c.target + " -> ").size(), 1u);
  }
  EXPECT_TRUE(forwarded().empty());
}

TEST_F(LovenseHttp, UnroutedPathsGoToTheFallback) {
  // The trailing slash makes this a different path from /Vibrate, so the level is not forwarded.
  // An empty body is logged without quotes.
  auto r = send("GET", "/Vibrate/?v=10");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not handled by Quillamore Helper Lovense emulator");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(lines_with("[lovense]"), std::vector<std::string>{"[lovense] UNMATCHED GET /Vibrate/?v=10 body="});
  EXPECT_EQ(lines_with("[req] GET /Vibrate/?v=10 -> 404").size(), 1u);

  // Any method; the body is shown as a snippet of at most 256 bytes.
  mark();
  // Paths are case-sensitive: /vibrate has no route, so this is a 404 and not the 405 a wrong
  // method would get.
  r = send("DELETE", "/vibrate", "a\nb");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(lines_with("[lovense]"), std::vector<std::string>{"[lovense] UNMATCHED DELETE /vibrate body=\"a\\nb\""});

  mark();
  // Of 300 bytes 256 are shown, and the remaining 44 are given as a count.
  r = send("POST", "/api/long", std::string(300, 'x'));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(lines_with("[lovense]"),
            std::vector<std::string>{"[lovense] UNMATCHED POST /api/long body=\"" + std::string(256, 'x') +
                                     "\xE2\x80\xA6[+44B]\""});

  // Bytes that are not UTF-8 are fine for the fallback.
  mark();
  // In the log the byte appears as the replacement character U+FFFD; the same kind of body sent to
  // a command path is refused with 400.
  r = send("POST", "/nope", "\xff");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(lines_with("[lovense]"), std::vector<std::string>{"[lovense] UNMATCHED POST /nope body=\"\xEF\xBF\xBD\""});
  EXPECT_TRUE(forwarded().empty());
}

TEST_F(LovenseHttp, BodyRefusalsComeBeforeTheHandlers) {
  // One byte over the limit of 2 MiB.
  const std::string too_large(http::MiB * 2 + 1, 'a');
  struct Case {
    std::string target, body;
    int status;
    std::string text_prefix;
  };
  // "\xc3" starts a two-byte character that never ends. The size limit holds on an unrouted path
  // as well, ahead of the fallback's 404.
  const std::vector<Case> cases = {
      {"/command", "{\"command\":\"Function\",\"action\":\"Stop\xff\"}", 400, "Request body didn't contain valid UTF-8: "},
      {"/", "\xc3", 400, "Request body didn't contain valid UTF-8: "},
      {"/command", too_large, 413, "Failed to buffer the request body: length limit exceeded"},
      {"/unrouted", too_large, 413, "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.status));
    mark();
    auto r = send("POST", c.target, c.body, {{"content-type", "application/json"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.rfind(c.text_prefix, 0), 0u) << r.body;
    if (c.status == 400) EXPECT_GT(r.body.size(), c.text_prefix.size());  // with the reader's description
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    // No handler line may appear: a refused body must not be acted on in part.
    EXPECT_TRUE(lines_with("[lovense]").empty());
  }
  // Exactly at the limit the body is read.
  auto r = send("POST", "/command", std::string(http::MiB * 2, ' '));
  // Two MiB of spaces are valid UTF-8 but not JSON, so the request passes both checks and ends as
  // a command without a handler, answered OK.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, OK_BODY);
  EXPECT_TRUE(forwarded().empty());
}

// HEAD has the full effect of GET: the intensity is forwarded and the log line says GET. Just the
// body is left out of the reply.
TEST_F(LovenseHttp, HeadRunsTheGetHandlerWithoutBody) {
  auto r = send("HEAD", "/Vibrate?v=10");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(lines_with("[lovense] GET"), std::vector<std::string>{"[lovense] GET /Vibrate v=10 (raw=0-20)"});
  EXPECT_EQ(forwarded(), std::vector<std::int64_t>{50});

  mark();
  r = send("HEAD", "/GetToys");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(lines_with("[lovense]"), std::vector<std::string>{"[lovense] GET /GetToys, returning toy list"});
}

TEST_F(LovenseHttp, PollDrainsTheQueueOldestFirst) {
  // The poll route is served from a second server here. Both servers use the same queue in this
  // process, so what one forwards the other can drain.
  auto bridge = std::make_shared<http::Router>();
  bridge->route("/lovense-poll", "GET", proxy::lovense_poll);
  TestServer poll_server(bridge);

  // Twelve forwards through the emulator: the first one is dropped.
  for (int level = 1; level <= 12; ++level) {
    ASSERT_EQ(send("GET", "/Vibrate?v=" + std::to_string(level)).status, 200);
  }
  mark();
  auto r = http_get(poll_server.port(), "/lovense-poll");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  json expected = json::array();
  // Eleven messages remain, with intensities from 10 for level 2 to 60 for level 12. Unlike the
  // logger's queue for standard output, this one gives up its oldest entry when full.
  for (int level = 2; level <= 12; ++level) {
    expected.push_back({{"action", "vibrate"}, {"intensity", std::min(level * 5, 100)}, {"lovense", true}});
  }
  EXPECT_EQ(r.body, json({{"commands", expected}}).dump());
  EXPECT_EQ(lines(), std::vector<std::string>{"[lovense] /lovense-poll drained 11 command(s)"});

  mark();
  r = http_get(poll_server.port(), "/lovense-poll");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"commands":[]})");
  // A poll that finds nothing leaves no trace in the log, so frequent polling does not fill the
  // ring.
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

// A live session whose web app does not read: once its queue holds its bound,
// a game's Lovense request waits, unanswered, and is answered once the queue
// has room, its message queued behind the others; requests that send nothing
// are answered as before.
TEST_F(LovenseHttp, RequestsWaitForRoomOnAFullSessionQueue) {
  // Must equal the forwarded message byte for byte, since the bound below is worked out from it
  // and the popped text is compared with it.
  const std::string one = R"({"action":"vibrate","intensity":50,"lovense":true})";
  // Room for exactly four such messages, so the fifth has to wait.
  const std::size_t bound = 4 * platform::queued_bytes(one);
  auto queue = std::make_shared<proxy::LovenseQueue>(runtime::io().get_executor(),
                                                     std::chrono::steady_clock::duration::zero(), bound);
  // From here on forwards go to this session's queue and no longer to the poll queue.
  proxy::register_active_ws(queue);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(send("GET", "/Vibrate?v=10").body, OK_BODY);
  EXPECT_EQ(queue->size(), 4u);

  // send() returns once the reply is complete, which would block the test here; a raw connection
  // can leave the request open and be looked at again later.
  TcpClient waiting(port());
  ASSERT_TRUE(waiting.send("GET /Vibrate?v=4 HTTP/1.1\r\nhost: x\r\n\r\n"));
  EXPECT_EQ(waiting.read_until(OK_BODY, 200), "") << "no answer while the queue is full";
  // Answered on another connection while the first still waits, so a full queue does not stop the
  // server as a whole.
  EXPECT_EQ(send("GET", "/GetToys").status, 200);

  // Intensities 20 and 50 have the same number of digits, so taking one message out frees just
  // enough for the waiting one.
  EXPECT_EQ(queue->try_pop().value_or(""), one);
  EXPECT_NE(waiting.read_until(OK_BODY).find(OK_BODY), std::string::npos) << "answered once there is room";
  std::vector<std::string> rest;
  while (auto m = queue->try_pop()) rest.push_back(*m);
  EXPECT_EQ(rest, (std::vector<std::string>{one, one, one, R"({"action":"vibrate","intensity":20,"lovense":true})"}));
  EXPECT_TRUE(proxy::drain_pending_lovense().empty()) << "nothing went to the poll queue";
  // The registration is shared by the whole process and should not outlast this test's queue.
  proxy::register_active_ws(nullptr);
}

}  // namespace
