// The Handy emulator through real HTTP on loopback: its routes, its
// cross-origin answers, its state across a stop and a start, and the
// dead-man timer's forced stop with the frozen test clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "governor.hpp"
#include "http/http.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "proxy/lovense.hpp"
#include "proxy/run.hpp"
#include "proxy_handy_emu.hpp"
#include "support/collected_messages.hpp"
#include "support/game_link_fixture.hpp"
#include "support/http_client.hpp"
#include "support/log_mark.hpp"
#include "support/tcp_client.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Compared as one whole string, so the three names have to arrive in a single vary header, in this
// order.
const std::string VARY = "origin, access-control-request-method, access-control-request-headers";
// Also used as the marker text that ends a raw read in OpenConnectionOutlivesAStop, so it has to
// match the server's bytes exactly.
const std::string OK = R"({"result":0})";
// Keys stand in alphabetical order, as nlohmann::json dumps them, because sent() compares whole
// dumped texts.
const std::string STOP = R"({"kind":"stop","type":"handy-cmd","value":0})";
const std::string FALLBACK =
    R"({"info":{"code":404,"message":"endpoint not implemented in Quillamore emulator"},"result":1})";

// Builds the expected text by hand with sorted keys. The default limits are those of a freshly
// reset state; velocity_msg(30, 80, 100) gives slide_max 100, slide_min 80 and value 30.
std::string velocity_msg(int value, int min = 0, int max = 100) {
  return R"({"kind":"velocity","slide_max":)" + std::to_string(max) + R"(,"slide_min":)" + std::to_string(min) +
         R"(,"type":"handy-cmd","value":)" + std::to_string(value) + "}";
}

// Returns a copy made while the mutex is held, so a test can look at several fields of one moment
// even though request handlers run on worker threads.
proxy_handy_emu::HandyState state() {
  auto& slot = proxy_handy_emu::STATE();
  std::lock_guard lock(slot.mutex);
  return slot.state;
}

// Taking the messages also empties the collection. Tests therefore call this on its own to drop
// messages they do not check, and a later empty result means that nothing new was sent.
std::vector<std::string> sent() {
  std::vector<std::string> out;
  for (const auto& m : Collected::take()) out.push_back(m.dump());
  return out;
}

// Gives each test a running emulator with default state on a free port. The emulator's state, the
// dead-man record and the message collection are shared by the whole process, so SetUp has to
// clear what an earlier test left behind.
class Handy : public ::testing::Test {
 protected:
  void SetUp() override {
    // From here the monotonic clock moves only through advance_mono, which lets the tests check
    // dead-man times to the second without waiting.
    platform::freeze_mono();
    runtime::start(4);
    proxy_handy_emu::set_message_sink(&Collected::push);
    {
      auto& slot = proxy_handy_emu::STATE();
      std::lock_guard lock(slot.mutex);
      // The server task is taken out before the reset and put back after it. Assigning a default
      // state over it would lose the handle to that task.
      auto server = std::move(slot.state.server_task);
      slot.state = proxy_handy_emu::HandyState{};
      slot.state.server_task = std::move(server);
    }
    // Overwrites the level an earlier test may have left in the dead-man record, so that an old
    // motion cannot trip the timer here.
    governor::note(0);
    proxy::register_deadman_stops();  // as the program's start does
    proxy::register_active_ws(nullptr);
    // Stops still queued from an earlier test would otherwise show up in the exact list that
    // DeadmanStopsAMotionLeftRunning compares.
    proxy::drain_pending_lovense();
    // Port 0 lets the system choose a free port, and listening_port() then tells which one it was.
    // An empty optional means success; a failure comes back as text.
    ASSERT_EQ(proxy_handy_emu::enable(0), std::nullopt);
    port_ = proxy_handy_emu::listening_port();
    ASSERT_NE(port_, 0);
    // Drops whatever the setup itself caused, so that a test body begins with an empty collection.
    Collected::take();
  }
  // The server is stopped while the sink is still set, since stopping a running server sends a
  // stop message. That message lands in the collection and is emptied out at the end.
  void TearDown() override {
    proxy_handy_emu::disable();
    proxy_handy_emu::set_message_sink(nullptr);
    Collected::take();
  }

  // Uses port_ as it is at the time of the call. A test that restarts the server on another port
  // has to store the new number in port_ first.
  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                    HeaderList headers = {}) {
    return http_call(port_, method, target, std::move(headers), body);
  }
  static HttpResponse call_on(unsigned short port, const std::string& method, const std::string& target) {
    return http_call(port, method, target);
  }
  HttpResponse put(const std::string& target, const std::string& body = {}) { return call("PUT", target, body); }

  unsigned short port_ = 0;
};

// Sends one request per row and checks status, body and headers together, so a change to one route
// that disturbs the shared headers shows up here as well.
TEST_F(Handy, RouteTable) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
    // A null value demands that the answer has no allow header at all.
    const char* allow = nullptr;
  };
  // A query is ignored when matching, while a trailing slash makes a different path: /info/ falls
  // through to the 404. A known path with an unsupported method gives 405 with an empty body and
  // the allowed methods; an unknown path gives the JSON fallback even for DELETE.
  const Case cases[] = {
      {"GET", "/api/v2/connected", 200, R"({"connected":true})"},
      {"GET", "/api/v2/connected?token=1&x", 200, R"({"connected":true})"},
      {"GET", "/api/v2/info", 200,
       R"({"ble":false,"branch":"Quillamore","fwFeatures":["HAMP","HSTP","SLIDE_MIN_MAX"],"fwStatus":0,"fwVersion":"4.0.0","hwVersion":3,"model":"Handy"})"},
      {"GET", "/api/v2/mode", 200, R"({"mode":"","result":0})"},
      {"GET", "/api/v2/hamp/velocity", 200, R"({"result":0,"velocity":0})"},
      {"GET", "/api/v2/slide/min", 200, R"({"min":0,"result":0})"},
      {"GET", "/api/v2/slide/max", 200, R"({"max":100,"result":0})"},
      {"GET", "/api/v2/info/", 404, FALLBACK},
      {"GET", "/api/v2/status", 404, FALLBACK},
      {"GET", "/", 404, FALLBACK},
      {"DELETE", "/api/v2/other", 404, FALLBACK},
      {"POST", "/api/v2/mode", 405, "", "GET,HEAD,PUT"},
      {"POST", "/api/v2/hamp/velocity", 405, "", "GET,HEAD,PUT"},
      {"DELETE", "/api/v2/slide/max", 405, "", "GET,HEAD,PUT"},
      {"PUT", "/api/v2/connected", 405, "", "GET,HEAD"},
      {"POST", "/api/v2/info", 405, "", "GET,HEAD"},
      {"GET", "/api/v2/hamp/start", 405, "", "PUT"},
      {"HEAD", "/api/v2/hamp/stop", 405, "", "PUT"},
      {"GET", "/api/v2/hstp/sync", 405, "", "PUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // HEAD goes over a raw exchange because its answer has headers but no body. The final true
    // makes the parser read header blocks only, so it does not wait for bytes that a
    // content-length may announce.
    auto r = c.method == std::string("HEAD")
                 ? parse_responses(raw_exchange(port_, std::string("HEAD ") + c.target + " HTTP/1.1\r\nHost: x\r\n"
                                                       "Connection: close\r\n\r\n"),
                                   true)
                       .at(0)
                 : call(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    // Asks for all vary headers, so a second one added by another step would fail the test even if
    // its text were the same.
    EXPECT_EQ(r.headers_named("vary"), std::vector<std::string>{VARY});
    // Only successful answers carry no-store; the 404 and 405 rows must come without any
    // cache-control.
    EXPECT_EQ(r.header("cache-control"), c.status == 200 ? std::optional<std::string>("no-store") : std::nullopt);
    EXPECT_EQ(r.header("allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt);
    if (!c.body.empty()) {
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
    EXPECT_FALSE(r.header("access-control-allow-credentials"));
    EXPECT_FALSE(r.header("access-control-allow-private-network"));
  }
  // Neither the reads nor the refused requests may send a command to the web app.
  EXPECT_TRUE(sent().empty());

  // HEAD is served by the GET handler, without the body.
  auto head = parse_responses(
      raw_exchange(port_, "HEAD /api/v2/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), true);
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(head[0].status, 200);
  EXPECT_EQ(head[0].header("cache-control"), "no-store");
}

TEST_F(Handy, PreflightOnAnyPath) {
  // The second path has no route, yet it gets 200 and not the 404 fallback, so the answer to a
  // preflight does not depend on the routing table.
  for (const char* path : {"/api/v2/hamp/velocity", "/not/routed"}) {
    SCOPED_TRACE(path);
    auto r = call("OPTIONS", path, {}, {{"origin", "https://game.example"}, {"access-control-request-method", "PUT"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("vary"), VARY);
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET,PUT,POST,OPTIONS");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    EXPECT_FALSE(r.header("access-control-max-age"));
    EXPECT_FALSE(r.header("cache-control"));
  }
}

// Whatever the body holds, the request is answered with 200 and counts as a velocity command.
// Input that cannot be used becomes 0 and is never an error.
TEST_F(Handy, VelocityNumberRules) {
  // Fractions are cut, not rounded (55.9 gives 55), and the result is held within 0 to 100, so 250
  // gives 100 and -5 gives 0. Strings, booleans, null, arrays and text that is not exactly one
  // JSON value give 0. With a repeated key the last one wins, here 45.
  const std::pair<std::string, int> cases[] = {
      {R"({"velocity":55.9})", 55}, {R"({"velocity":-5})", 0},   {R"({"velocity":250})", 100},
      {R"({"velocity":1e300})", 100}, {R"({"velocity":-1e300})", 0}, {R"({"velocity":"50"})", 0},
      {R"({"velocity":true})", 0},  {R"({"velocity":null})", 0}, {"", 0},
      {"not json", 0},              {R"([55])", 0},               {R"({"velocity":40} trailing)", 0},
      {R"({"velocity":7})", 7},     {R"({"velocity":100.99})", 100},
      {R"({"velocity":10,"velocity":45})", 45}, {"\xef\xbb\xbf{\"velocity\":45}", 0},
      {std::string(R"({"velocity":45})") + '\0', 0},
  };
  for (const auto& [body, value] : cases) {
    SCOPED_TRACE(body);
    // Moves the clock before each case, so that the time found in the dead-man record can only
    // come from this request and not from the previous one.
    platform::advance_mono(1s);
    auto before = platform::mono_now();
    {
      auto& slot = proxy_handy_emu::STATE();
      std::lock_guard lock(slot.mutex);
      // Cleared by hand so that the later check proves this request set the flag. It has to be set
      // even when the resulting velocity is 0.
      slot.state.hamp_active = false;
    }
    auto r = put("/api/v2/hamp/velocity", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, OK);
    EXPECT_EQ(call("GET", "/api/v2/hamp/velocity").body, json({{"result", 0}, {"velocity", value}}).dump());
    EXPECT_TRUE(state().hamp_active);
    EXPECT_EQ(sent(), std::vector<std::string>{velocity_msg(value)});
    auto& deadman = governor::DEADMAN();
    // The record is read under its own mutex, as worker threads write to it too.
    std::lock_guard lock(deadman.mutex);
    EXPECT_EQ(deadman.value.level, value) << "every velocity feeds the dead-man timer";
    EXPECT_EQ(deadman.value.last, before);
  }
}

// The steps build on each other: each row lists both limits after its request, so it also proves
// that the other limit was left alone.
TEST_F(Handy, SlideLimits) {
  struct Step {
    const char* target;
    const char* body;
    int min, max;
  };
  // A missing or unusable value puts that limit back to its default, 0 for min and 100 for max, so
  // the string "20" gives 100 and not 20. The two limits are not compared with each other: min 80
  // followed by max 20 is stored as it stands.
  const Step steps[] = {
      {"/api/v2/slide/max", "", 0, 100},           {"/api/v2/slide/min", R"({"min":42.7})", 42, 100},
      {"/api/v2/slide/min", "", 0, 100},           {"/api/v2/slide/min", R"({"min":-3})", 0, 100},
      {"/api/v2/slide/max", R"({"max":150})", 0, 100}, {"/api/v2/slide/max", R"({"max":"20"})", 0, 100},
      {"/api/v2/slide/min", R"({"min":80})", 80, 100}, {"/api/v2/slide/max", R"({"max":20})", 80, 20},
      {"/api/v2/slide/max", "[1]", 80, 100},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.target) + " " + s.body);
    auto r = put(s.target, s.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, OK);
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(state().slide_min, s.min);
    EXPECT_EQ(state().slide_max, s.max);
  }
  EXPECT_EQ(call("GET", "/api/v2/slide/min").body, R"({"min":80,"result":0})");
  EXPECT_TRUE(sent().empty()) << "limits reach the web app with the next velocity";
  put("/api/v2/hamp/velocity", R"({"velocity":30})");
  // The message carries the limits left by the last steps, min 80 and max 100, along with the new
  // velocity.
  EXPECT_EQ(sent(), std::vector<std::string>{velocity_msg(30, 80, 100)});
}

TEST_F(Handy, Mode) {
  LogMark log;
  // A missing mode or one that is not a string becomes HAMP, while an empty string is kept as
  // empty. Other strings are stored unchanged, as HSSP shows.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"mode":1})", "HAMP"}, {"", "HAMP"}, {R"({"mode":""})", ""}, {R"({"mode":"HSSP"})", "HSSP"},
      {R"({"other":"x"})", "HAMP"},
  };
  std::vector<std::string> want_log;
  for (const auto& [body, mode] : cases) {
    EXPECT_EQ(put("/api/v2/mode", body).body, OK);
    EXPECT_EQ(call("GET", "/api/v2/mode").body, json({{"mode", mode}, {"result", 0}}).dump()) << body;
    want_log.push_back("[handy-emu] mode -> \"" + mode + "\"");
  }
  // Compares the complete list, so each PUT has to log exactly one line and the GET requests
  // between them none.
  EXPECT_EQ(log.lines_with("[handy-emu]"), want_log);
  EXPECT_FALSE(state().moving());
  EXPECT_TRUE(sent().empty());
}

// Follows the motion flag, the velocity and the messages through starts and stops, including those
// that change nothing.
TEST_F(Handy, HampStartAndStop) {
  LogMark log;
  // A stop with nothing in motion still answers with success and is logged, but it sends no
  // message.
  EXPECT_EQ(put("/api/v2/hamp/stop").body, OK);
  EXPECT_TRUE(sent().empty()) << "nothing moved";

  // A start sets the active flag and leaves the velocity at 0, so the state counts as moving
  // before any velocity has come.
  EXPECT_EQ(put("/api/v2/hamp/start").body, OK);
  EXPECT_TRUE(state().hamp_active);
  EXPECT_EQ(call("GET", "/api/v2/hamp/velocity").body, R"({"result":0,"velocity":0})");
  EXPECT_TRUE(sent().empty()) << "the web app learns of a motion from a velocity only";

  put("/api/v2/hamp/velocity", R"({"velocity":40})");
  sent();
  // A repeated start must not reset the velocity: the 40 set just before is still there
  // afterwards.
  put("/api/v2/hamp/start");
  EXPECT_EQ(call("GET", "/api/v2/hamp/velocity").body, R"({"result":0,"velocity":40})");
  EXPECT_EQ(put("/api/v2/hamp/stop").body, OK);
  EXPECT_EQ(sent(), std::vector<std::string>{STOP});
  EXPECT_FALSE(state().moving());
  put("/api/v2/hamp/stop");
  EXPECT_TRUE(sent().empty()) << "a second stop sends nothing";
  // The log follows the requests, not their effects: all three stops have a line although only one
  // sent a message, and the velocity request has none.
  EXPECT_EQ(log.lines_with("[handy-emu]"),
            (std::vector<std::string>{"[handy-emu] HAMP stop", "[handy-emu] HAMP start", "[handy-emu] HAMP start",
                                      "[handy-emu] HAMP stop", "[handy-emu] HAMP stop"}));
}

// The body makes no difference to the answer: an empty one, a JSON object and plain garbage all
// get the same three fields.
TEST_F(Handy, HstpSyncAnswersTheTime) {
  for (const char* body : {"", R"({"rtd":25})", "garbage"}) {
    auto before = platform::unix_millis();
    auto r = put("/api/v2/hstp/sync", body);
    auto after = platform::unix_millis();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("cache-control"), "no-store");
    auto reply = json::parse(r.body);
    EXPECT_EQ(reply.at("offset"), 0);
    EXPECT_EQ(reply.at("result"), 0);
    // Holds only for a non-negative whole number; a time sent as a fraction or a string would fail
    // here.
    EXPECT_TRUE(reply.at("time").is_number_unsigned());
    // The time must lie between two readings of the wall clock taken around the request. This
    // allows for the duration of the call without a fixed tolerance.
    EXPECT_GE(reply.at("time").get<std::uint64_t>(), before);
    EXPECT_LE(reply.at("time").get<std::uint64_t>(), after);
    EXPECT_EQ(reply.size(), 3u);
  }
}

TEST_F(Handy, AnOverlongBodyIsRefusedAsSoonAsItPassesTheLimit) {
  // The client declares more than it sends, then waits for the answer.
  TcpClient client(port_);
  // Declares 3,145,728 bytes but sends 2,200,000, which is already past the limit of 2,097,152. A
  // server that waited for the full body would never answer, as 945,728 bytes stay outstanding.
  ASSERT_TRUE(client.send("PUT /api/v2/mode HTTP/1.1\r\nHost: x\r\nContent-Length: 3145728\r\n\r\n" +
                          std::string(2'200'000, ' ')));
  const std::string answer = client.read_until("length limit exceeded", 10'000);
  const auto responses = parse_responses(answer);
  ASSERT_EQ(responses.size(), 1u) << answer.substr(0, 300);
  EXPECT_EQ(responses[0].status, 413);
  EXPECT_EQ(responses[0].body, "Failed to buffer the request body: length limit exceeded");
  // The connection cannot be reused, because bytes of the refused body could still arrive and
  // would be read as the next request.
  EXPECT_EQ(responses[0].header("connection"), "close");
  EXPECT_TRUE(client.wait_closed(10'000));
}

TEST_F(Handy, RefusedBodiesChangeNothing) {
  // A value other than the default, so that a refused request that reset the limit to 0 would be
  // noticed.
  put("/api/v2/slide/min", R"({"min":10})");
  LogMark log;
  // One byte more than the 2 MiB limit, the smallest body that has to be refused.
  const std::string too_long(2 * 1024 * 1024 + 1, ' ');
  // Apart from the byte 0xff this is a usable command with velocity 50. If it were applied despite
  // the refusal, the velocity read at the end would be 50 and not 0.
  const std::string not_utf8 = "{\"velocity\":50,\"x\":\"\xff\"}";
  // The sync route is in the list because it too reads its body and refuses a bad one, although it
  // makes no use of the content.
  for (const char* target : {"/api/v2/hamp/velocity", "/api/v2/mode", "/api/v2/slide/min", "/api/v2/hstp/sync"}) {
    SCOPED_TRACE(target);
    auto big = put(target, too_long);
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(big.header("access-control-allow-origin"), "*");
    EXPECT_FALSE(big.header("cache-control"));
    auto bad = put(target, not_utf8);
    EXPECT_EQ(bad.status, 400);
    // Only the fixed start of the text is compared; what follows depends on where the invalid byte
    // stands.
    EXPECT_EQ(bad.body.rfind("Request body didn't contain valid UTF-8: ", 0), 0u) << bad.body;
    EXPECT_EQ(bad.header("content-type"), "text/plain; charset=utf-8");
  }
  auto s = state();
  EXPECT_EQ(s.velocity, 0);
  EXPECT_FALSE(s.hamp_active);
  EXPECT_EQ(s.slide_min, 10);
  EXPECT_EQ(s.mode, "");
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(log.lines_with("[handy-emu]").empty());
}

TEST_F(Handy, StartAndStopSequence) {
  // The fixture has already started a server, so it is stopped here to begin the sequence from a
  // stopped state.
  proxy_handy_emu::disable();
  Collected::take();

  LogMark log;
  proxy_handy_emu::disable();
  EXPECT_TRUE(log.lines_with("[handy-emu]").empty()) << "nothing ran: no line";
  EXPECT_TRUE(sent().empty());

  EXPECT_EQ(proxy_handy_emu::enable(0), std::nullopt);
  // The line shows the port that was asked for, here 0, and not the one the system picked.
  EXPECT_EQ(log.lines_with("[handy-emu]"), std::vector<std::string>{"[handy-emu] server listening on 127.0.0.1:0"});
  EXPECT_TRUE(sent().empty()) << "no stop message when no server ran";
  const auto port = proxy_handy_emu::listening_port();

  log.reset();
  // Asking again for the same port while the server runs does nothing: no log line, and the
  // listener keeps its port.
  EXPECT_EQ(proxy_handy_emu::enable(0), std::nullopt);
  EXPECT_TRUE(log.lines_with("[handy-emu]").empty());
  EXPECT_EQ(proxy_handy_emu::listening_port(), port);

  // Another port (here the one the system picked): stop, then bind anew at once.
  EXPECT_EQ(proxy_handy_emu::enable(port), std::nullopt);
  EXPECT_EQ(log.lines_with("[handy-emu]"),
            (std::vector<std::string>{"[handy-emu] server stopped",
                                      "[handy-emu] server listening on 127.0.0.1:" + std::to_string(port)}));
  EXPECT_EQ(sent(), std::vector<std::string>{STOP});
  EXPECT_EQ(call_on(port, "GET", "/api/v2/connected").status, 200);

  log.reset();
  // A second listener holds a port of its own, which gives a bind failure that does not depend on
  // other programs.
  auto taken = http::bind("127.0.0.1", 0);
  ASSERT_TRUE(taken.listener);
  const auto busy = taken.listener->port();
  // Wording and number are those of Linux, where 98 is EADDRINUSE.
  const std::string error = "Address already in use (os error 98)";
  // The running server is stopped before the new port is tried. A failed bind therefore leaves no
  // server at all, as the checks below show: not running, and a listening port of 0.
  EXPECT_EQ(proxy_handy_emu::enable(busy), "port_in_use: " + error);
  EXPECT_EQ(log.lines_with("[handy-emu]"),
            (std::vector<std::string>{"[handy-emu] server stopped",
                                      "[handy-emu] bind :" + std::to_string(busy) + " failed: " + error}));
  EXPECT_EQ(sent(), std::vector<std::string>{STOP});
  EXPECT_FALSE(state().running);
  EXPECT_EQ(proxy_handy_emu::listening_port(), 0);
  taken.listener->close();

  // Disable while stopped still ends a motion kept by open connections, silently.
  {
    // Writes the motion straight into the state, since no server is running that could take the
    // request.
    auto& slot = proxy_handy_emu::STATE();
    std::lock_guard lock(slot.mutex);
    slot.state.velocity = 40;
    slot.state.hamp_active = true;
  }
  log.reset();
  proxy_handy_emu::disable();
  EXPECT_FALSE(state().moving());
  EXPECT_TRUE(log.lines_with("[handy-emu]").empty());
  EXPECT_TRUE(sent().empty());
}

// Mode and slide limits outlive a restart, while the motion does not: velocity and active flag
// come back as 0 and false.
TEST_F(Handy, StateAcrossStopAndStart) {
  put("/api/v2/mode", R"({"mode":"HAMP"})");
  put("/api/v2/slide/min", R"({"min":15})");
  put("/api/v2/slide/max", R"({"max":85})");
  put("/api/v2/hamp/velocity", R"({"velocity":60})");
  sent();

  LogMark log;
  proxy_handy_emu::disable();
  EXPECT_EQ(log.lines_with("[handy-emu]"), std::vector<std::string>{"[handy-emu] server stopped"});
  EXPECT_EQ(sent(), std::vector<std::string>{STOP});
  // Checked right after disable() returns, so the listener has to be closed by then and not some
  // time later.
  EXPECT_FALSE(can_connect("127.0.0.1", port_));

  ASSERT_EQ(proxy_handy_emu::enable(0), std::nullopt);
  // Port 0 makes the system choose again, so the helpers need the new number before the next call.
  port_ = proxy_handy_emu::listening_port();
  EXPECT_EQ(call("GET", "/api/v2/mode").body, R"({"mode":"HAMP","result":0})");
  EXPECT_EQ(call("GET", "/api/v2/slide/min").body, R"({"min":15,"result":0})");
  EXPECT_EQ(call("GET", "/api/v2/slide/max").body, R"({"max":85,"result":0})");
  EXPECT_EQ(call("GET", "/api/v2/hamp/velocity").body, R"({"result":0,"velocity":0})");
  EXPECT_FALSE(state().hamp_active);
}

TEST_F(Handy, OpenConnectionOutlivesAStop) {
  TcpClient game(port_);
  ASSERT_TRUE(game.ok());
  game.send("GET /api/v2/connected HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waiting for this answer proves that the server has accepted the connection. Otherwise the stop
  // could come while it was still queued at the listener.
  EXPECT_NE(game.read_until("{\"connected\":true}").find("200 OK"), std::string::npos);

  proxy_handy_emu::disable();
  sent();
  EXPECT_FALSE(can_connect("127.0.0.1", port_));

  const std::string body = R"({"velocity":30})";
  // The same connection still serves requests after the stop: the velocity is stored and its
  // message sent, although new connections are refused.
  game.send("PUT /api/v2/hamp/velocity HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
  EXPECT_NE(game.read_until(OK).find("200 OK"), std::string::npos);
  EXPECT_EQ(state().velocity, 30);
  EXPECT_EQ(sent(), std::vector<std::string>{velocity_msg(30)});
}

// A game link stops and starts the server from a task of the run time: the
// stop does not wait there for the listener's own task (which may need the
// same worker), and the port is free again once the task has yielded.
TEST_F(Handy, StopAndStartAgainFromATaskOfTheRunTime) {
  const unsigned short port = port_;
  // The coroutine reads port from the lambda object, which must therefore live until it has
  // finished. Here restart stays in scope and done.get() waits for the end.
  auto restart = [port]() -> boost::asio::awaitable<std::optional<std::string>> {
    EXPECT_TRUE(runtime::on_worker());
    proxy_handy_emu::disable();
    auto ex = co_await boost::asio::this_coro::executor;
    // Queues the rest of the coroutine on its executor, which gives other waiting tasks, such as
    // the listener's, a turn first.
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    co_return proxy_handy_emu::enable(port);
  };
  // The future blocks the test's own thread and not a worker, so the run time stays free to carry
  // out the restart.
  auto done = boost::asio::co_spawn(runtime::io(), restart(), boost::asio::use_future);
  EXPECT_EQ(done.get(), std::nullopt);
  EXPECT_FALSE(runtime::on_worker());
  EXPECT_EQ(proxy_handy_emu::listening_port(), port);
  EXPECT_EQ(call("GET", "/api/v2/connected").status, 200);
}

// On a worker of the run time too, a stop frees the port before it returns:
// a start straight after it, without yielding, binds the port again.
TEST_F(Handy, AStopOnAWorkerFreesThePortBeforeItReturns) {
  const unsigned short port = port_;
  auto restart = [port]() -> boost::asio::awaitable<std::optional<std::string>> {
    EXPECT_TRUE(runtime::on_worker());
    proxy_handy_emu::disable();
    co_return proxy_handy_emu::enable(port);
  };
  // Repeated because a stop that let go of the port slightly late could pass a single round by
  // luck.
  for (int round = 0; round < 20; ++round) {
    auto done = boost::asio::co_spawn(runtime::io(), restart(), boost::asio::use_future);
    ASSERT_EQ(done.get(), std::nullopt) << "round " << round;
  }
  EXPECT_EQ(proxy_handy_emu::listening_port(), port);
  EXPECT_EQ(call("GET", "/api/v2/connected").status, 200);
}

// Past the connection cap, the longest idle connection makes room for a new one.
TEST_F(Handy, ConnectionsStayUnderTheCap) {
  // The limits apply to the whole process, so they are saved here and only changed for the moment
  // of the start.
  const auto saved = http::server_limits();
  auto one = saved;
  one.connection_cap = 1;
  http::set_server_limits(one);
  proxy_handy_emu::disable();
  const auto started = proxy_handy_emu::enable(port_);
  // Put back before the result is checked, since a failing ASSERT leaves the test at once and
  // would keep the cap of 1 for later tests. The server has to go on with the limits it was
  // started with.
  http::set_server_limits(saved);
  ASSERT_EQ(started, std::nullopt);

  TcpClient idle(port_);
  ASSERT_TRUE(idle.ok());
  idle.send("GET /api/v2/connected HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.read_until("{\"connected\":true}").find("200 OK"), std::string::npos);
  // The answered connection counts as idle once its server side has gone back
  // to reading, which may come just after the client has the answer.
  EXPECT_TRUE(testing_support::eventually([&] { return call("GET", "/api/v2/connected").status == 200; }));
  EXPECT_TRUE(idle.wait_closed()) << "the idle connection made room";
}

// The dead-man loop's check with the frozen clock: a velocity left running is
// stopped after 300 s; one already stopped is not stopped again.
TEST_F(Handy, DeadmanStopsAMotionLeftRunning) {
  const std::string TRIP = "[governor] deadman: no command for 300s with toy active, forcing stop";
  // Reduces the queued Lovense messages to their intensities and empties the queue, so each check
  // sees only what came since the last one.
  auto lovense_sent = [] {
    std::vector<std::int64_t> out;
    for (const auto& m : proxy::drain_pending_lovense()) out.push_back(m.at("intensity").get<std::int64_t>());
    return out;
  };

  put("/api/v2/hamp/velocity", R"({"velocity":40})");
  put("/api/v2/hamp/stop");
  // The Handy stop leaves the dead-man level as the velocity set it, which is why the timer still
  // trips below although nothing moves any more.
  EXPECT_EQ(sent(), (std::vector<std::string>{velocity_msg(40), STOP}));
  LogMark log;
  // At 299 s nothing may happen; the one second added next reaches exactly 300 s, which already
  // counts as expired.
  platform::advance_mono(299s);
  governor::deadman_check();
  EXPECT_TRUE(log.lines_with("[governor]").empty());
  platform::advance_mono(1s);
  governor::deadman_check();
  EXPECT_EQ(log.lines_with("[governor]"), std::vector<std::string>{TRIP});
  EXPECT_EQ(lovense_sent(), std::vector<std::int64_t>{0});
  EXPECT_TRUE(sent().empty()) << "the Handy stop is not sent again";

  // A new velocity arms the timer again after a trip. This time the motion is still running, so
  // the Handy gets its stop message as well.
  put("/api/v2/hamp/velocity", R"({"velocity":40})");
  sent();
  platform::advance_mono(300s);
  governor::deadman_check();
  EXPECT_EQ(lovense_sent(), std::vector<std::int64_t>{0});
  EXPECT_EQ(sent(), std::vector<std::string>{STOP});
  EXPECT_FALSE(state().moving());
  // After the trip another 300 s pass without a second Handy stop, as the motion has already been
  // cleared.
  platform::advance_mono(300s);
  governor::deadman_check();
  EXPECT_TRUE(sent().empty());
}

// Needs neither a server nor the fixture, as force_stop() works on the shared state alone. The
// test sets its own sink and removes it at the end.
TEST(HandyForceStop, OnlyWhenMoving) {
  proxy_handy_emu::set_message_sink(&Collected::push);
  Collected::take();
  auto set = [](bool hamp, std::uint8_t velocity) {
    auto& slot = proxy_handy_emu::STATE();
    std::lock_guard lock(slot.mutex);
    slot.state.hamp_active = hamp;
    slot.state.velocity = velocity;
  };
  // Either sign of motion is enough: an active flag with velocity 0 and a velocity of 40 without
  // the flag both lead to a stop message. Only when both are clear is nothing sent.
  const std::tuple<bool, int, bool> cases[] = {{false, 0, false}, {false, 40, true}, {true, 0, true}, {true, 100, true}};
  for (const auto& [hamp, velocity, stops] : cases) {
    set(hamp, static_cast<std::uint8_t>(velocity));
    proxy_handy_emu::force_stop();
    EXPECT_EQ(sent(), stops ? std::vector<std::string>{STOP} : std::vector<std::string>{}) << hamp << velocity;
    EXPECT_FALSE(state().moving());
  }
  proxy_handy_emu::set_message_sink(nullptr);
}

}  // namespace
