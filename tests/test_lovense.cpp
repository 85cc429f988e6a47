// The Lovense road: level parsing, the Function grammar, forward live or
// queued, the poll queue and the command dispatcher.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "governor.hpp"
#include "logger.hpp"
#include "proxy/lovense.hpp"
#include "proxy/pattern_player.hpp"

namespace {

using nlohmann::json;
using proxy::QueryMap;
constexpr auto I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();

// The message a forward is expected to put on the poll queue, with n as the already clamped
// intensity.
json msg(std::int64_t n) { return json{{"action", "vibrate"}, {"intensity", n}, {"lovense", true}}; }

class Lovense : public ::testing::Test {
 protected:
  // The registered session and the poll queue outlive a single test, so both are emptied first.
  // The mark is written last, so a line logged by that draining falls before it and lines() leaves
  // it out.
  void SetUp() override {
    proxy::register_active_ws(nullptr);
    proxy::drain_pending_lovense();
    mark_ = "[test] start " + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    logger::write_line(mark_);
  }
  // Unregisters the session before io_ is destroyed, since the queues made in the tests use its
  // executor.
  void TearDown() override { proxy::register_active_ws(nullptr); }

  // Messages (text after the stamp) logged since this test began.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& line : logger::recent(500)) {
      // The first "] " ends the stamp; the one in "[lovense] " comes later and stays part of the
      // text.
      auto cut = line.find("] ");
      std::string text = cut == std::string::npos ? line : line.substr(cut + 2);
      // Whatever was collected before the mark belongs to earlier tests and is thrown away.
      if (text == mark_) out.clear();
      else out.push_back(std::move(text));
    }
    return out;
  }
  // Reading empties the queue, and draining a filled queue logs a line of its own. Tests that look
  // at the last lines therefore call lines() before this.
  std::vector<std::int64_t> queued_intensities() {
    std::vector<std::int64_t> out;
    for (const auto& m : proxy::drain_pending_lovense()) out.push_back(m.at("intensity").get<std::int64_t>());
    return out;
  }

  boost::asio::io_context io_;
  std::string mark_;
};

TEST(LovenseParse, ParseVReadsSignedDecimalOfVThenV) {
  // The whole value has to be a decimal number with at most one sign; spaces, fractions, hex and
  // numbers beyond 64 bits give 0, not a nearby value. "V" is consulted only when "v" is absent,
  // so an unreadable "v" next to V=4 still gives 0.
  struct Case {
    QueryMap query;
    std::int64_t level;
  } cases[] = {
      {{{"v", "10"}}, 10},
      {{{"v", "-3"}}, -3},
      {{{"v", "+4"}}, 4},  // "%2B4" once the query is decoded
      {{{"v", " 4"}}, 0},  // a literal "+" decodes to a space
      {{{"v", "4 "}}, 0},
      {{{"v", "abc"}}, 0},
      {{{"v", ""}}, 0},
      {{{"v", "+"}}, 0},
      {{{"v", "-"}}, 0},
      {{{"v", "+-4"}}, 0},
      {{{"v", "4.0"}}, 0},
      {{{"v", "0x10"}}, 0},
      {{{"v", "007"}}, 7},
      {{{"v", "9223372036854775807"}}, I64_MAX},
      {{{"v", "-9223372036854775808"}}, I64_MIN},
      {{{"v", "9223372036854775808"}}, 0},
      {{{"v", "-9223372036854775809"}}, 0},
      {{}, 0},
      {{{"V", "4"}}, 4},
      {{{"v", "x"}, {"V", "4"}}, 0},
      {{{"v", "2"}, {"V", "4"}}, 2},
      {{{"level", "4"}}, 0},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets around the value make leading and trailing spaces visible in a failure message.
    for (const auto& [k, v] : c.query) shown += k + "=[" + v + "] ";
    EXPECT_EQ(proxy::parse_v(c.query), c.level) << shown;
  }
}

TEST(LovenseParse, ScaleLevelRoundsHalfAwayAndClamps) {
  // Levels run from 0 to 20 and map to 0 to 100, so 10 gives 50. The unclamped form goes past that
  // range, 25 giving 125, but stops at the 64-bit limits instead of overflowing.
  struct Case {
    std::int64_t level, clamped, unclamped;
  } cases[] = {
      {0, 0, 0},       {1, 5, 5},       {10, 50, 50},   {20, 100, 100},
      {25, 100, 125},  {-3, 0, -15},    {I64_MAX, 100, I64_MAX}, {I64_MIN, 0, I64_MIN},
      // level / 20 * 100 is not exact for these: rounding, not truncation, gives 5 * level.
      {11, 55, 55},    {23, 100, 115},  {41, 100, 205}, {-11, 0, -55},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::scale_level(c.level), c.clamped) << c.level;
    EXPECT_EQ(proxy::scale_level_unclamped(c.level), c.unclamped) << c.level;
  }
}

TEST(LovenseParse, FunctionGrammar) {
  const std::optional<std::int64_t> none;
  // No value means that nothing in the action was understood, which is not the same as 0, a
  // command to stop.
  struct Case {
    std::string action;
    std::optional<std::int64_t> intensity;
  } cases[] = {
      {"Vibrate:10,Rotate:15", 75},
      {"Vibrate:4,Stop", 0},
      {"Stop,Pump:4", 20},
      {"Stop", 0},
      {"Vibrate:25", 125},  // forward clamps it
      {"Vibrate:-5", 0},
      {"Vibrate:+4", 20},
      {"vibrate:10", none},
      {"Vibrate: 10", none},
      {"Vibrate :10", none},
      {"", none},
      {"stop", none},
      {"Vibrate", none},
      {"Vibrate:", none},
      {"Vibrate:1:2", none},
      {"Vibrate:99999999999999999999", none},
      {"Thrust:10", none},
      {" Vibrate:10 ", 50},
      {"\tVibrate:10\r\n, Rotate:2", 50},
      {"\xC2\xA0Vibrate:10\xE3\x80\x80", 50},  // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\x8BVibrate:10", none},        // ZERO WIDTH SPACE is not a space
      {"Vibrate:2,,Pump:6", 30},
      {"Vibrate:10,Stop,Rotate:3", 15},
      {"Vibrate:9223372036854775807", I64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::parse_game_mode_action(c.action), c.intensity) << '[' << c.action << ']';
  }
}

TEST(LovenseParse, ToyListIsExact) {
  // The toys field is a string that itself holds JSON, hence the escaped quotes. Comparing the
  // dumped text pins down that nesting, which a client has to decode twice.
  EXPECT_EQ(proxy::lovense_toys_payload().dump(),
            R"({"code":200,"data":{"appType":"remote","platform":"mac","toys":"{\"qmore1\":{\"battery\":100,)"
            R"(\"id\":\"qmore1\",\"name\":\"max\",\"nickName\":\"Quillamore\",\"status\":\"1\"}}"},"type":"OK"})");
}

TEST_F(Lovense, ForwardQueuesWithoutSessionAndClampsThroughTheTimer) {
  // Without a session the messages wait for a poll. The clamp is applied before queueing: 250
  // becomes 100 and -5 becomes 0.
  proxy::forward(50);
  proxy::forward(250);
  proxy::forward(-5);
  // The log is compared before the poll below, which would add its own drained line.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[lovense] no WS, queued for /lovense-poll, intensity=50, queue depth=1",
                         "[lovense] no WS, queued for /lovense-poll, intensity=100, queue depth=2",
                         "[lovense] no WS, queued for /lovense-poll, intensity=0, queue depth=3",
                     }));
  EXPECT_EQ(proxy::lovense_poll_reply().dump(),
            R"({"commands":[{"action":"vibrate","intensity":50,"lovense":true},)"
            R"({"action":"vibrate","intensity":100,"lovense":true},)"
            R"({"action":"vibrate","intensity":0,"lovense":true}]})");
}

TEST_F(Lovense, ForwardGoesLiveToRegisteredSessionOnly) {
  // Stands in for a connected session: whatever forward would send to the client can be popped
  // here as JSON text.
  auto box = std::make_shared<proxy::LovenseQueue>(io_.get_executor());
  proxy::register_active_ws(box);
  proxy::forward(50);
  EXPECT_EQ(box->try_pop(), std::optional<std::string>(R"({"action":"vibrate","intensity":50,"lovense":true})"));
  // A message goes one way or the other; once delivered live it must not be handed out again by a
  // poll.
  EXPECT_TRUE(proxy::drain_pending_lovense().empty());
  EXPECT_EQ(lines(), std::vector<std::string>{"[lovense] forwarded to active WS, intensity=50"});

  // A session that no longer takes messages: they fall back to the poll queue.
  box->close();
  proxy::forward(20);
  EXPECT_EQ(box->try_pop(), std::nullopt);
  // A closed queue that is still registered counts as no session, so the message is kept for
  // polling and not lost.
  EXPECT_EQ(lines().back(), "[lovense] no WS, queued for /lovense-poll, intensity=20, queue depth=1");
  EXPECT_EQ(queued_intensities(), std::vector<std::int64_t>{20});
}

TEST_F(Lovense, PollQueueKeepsNewestElevenInOrder) {
  // Twelve messages for eleven places: the oldest, 1, is dropped, so drained[i] holds the
  // intensity i + 2.
  for (int i = 1; i <= 12; ++i) proxy::forward(i);
  EXPECT_EQ(lines().back(), "[lovense] no WS, queued for /lovense-poll, intensity=12, queue depth=11");
  auto drained = proxy::drain_pending_lovense();
  ASSERT_EQ(drained.size(), 11u);
  for (std::size_t i = 0; i < drained.size(); ++i) EXPECT_EQ(drained[i], msg(static_cast<std::int64_t>(i) + 2));
  EXPECT_EQ(lines().back(), "[lovense] /lovense-poll drained 11 command(s)");

  // The log size is taken after the drain above, so it already includes that drain's line and any
  // growth comes from the empty poll.
  const auto before = lines().size();
  EXPECT_EQ(proxy::lovense_poll_reply().dump(), R"({"commands":[]})");
  EXPECT_EQ(lines().size(), before) << "an empty poll logs nothing";
}

TEST_F(Lovense, EndingOlderSessionKeepsNewerRegistration) {
  auto a = std::make_shared<proxy::LovenseQueue>(io_.get_executor());
  auto b = std::make_shared<proxy::LovenseQueue>(io_.get_executor());
  proxy::register_active_ws(a);
  proxy::register_active_ws(b);

  // A session may clear the registration only while it is its own. Otherwise the late end of A
  // would cut off B, which had already taken over.
  EXPECT_FALSE(proxy::clear_active_ws(a));  // A ends while B is registered
  proxy::forward(50);
  EXPECT_EQ(a->size(), 0u);
  EXPECT_EQ(b->size(), 1u);
  EXPECT_TRUE(proxy::drain_pending_lovense().empty());

  EXPECT_TRUE(proxy::clear_active_ws(b));
  // Clearing a second time finds nothing registered and reports false.
  EXPECT_FALSE(proxy::clear_active_ws(b));
  proxy::forward(10);
  // B keeps the single message from before; the 10 sent after it was cleared went to the poll
  // queue.
  EXPECT_EQ(b->size(), 1u);
  EXPECT_EQ(queued_intensities(), std::vector<std::int64_t>{10});
}

TEST_F(Lovense, LevelRoutesLogAndForwardScaledLevel) {
  struct Case {
    std::string name;
    QueryMap query;
    std::string line;
    std::int64_t intensity;
  } cases[] = {
      {"Vibrate", {{"v", "10"}}, "[lovense] GET /Vibrate v=10 (raw=0-20)", 50},
      {"Rotate", {{"v", "10"}}, "[lovense] GET /Rotate v=10", 50},
      {"Pump", {{"v", "10"}}, "[lovense] GET /Pump v=10", 50},
      {"Vibrate", {{"v", "25"}}, "[lovense] GET /Vibrate v=25 (raw=0-20)", 100},
      {"Vibrate", {{"v", "-3"}}, "[lovense] GET /Vibrate v=-3 (raw=0-20)", 0},
      {"Vibrate", {}, "[lovense] GET /Vibrate v=0 (raw=0-20)", 0},
      {"Pump", {{"V", "4"}}, "[lovense] GET /Pump v=4", 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::lovense_level_route(c.name, c.query), proxy::ok_reply());
    // Taken before the queue is read, so the last two lines are the route's own line and the one
    // from forward. Draining afterwards also leaves the queue empty for the next case.
    auto got = lines();
    ASSERT_GE(got.size(), 2u);
    // The log shows the level as parsed, while the queue holds it scaled and clamped: v=25 is
    // logged as 25 and queued as 100.
    EXPECT_EQ(got[got.size() - 2], c.line);
    EXPECT_EQ(queued_intensities(), std::vector<std::int64_t>{c.intensity}) << c.line;
  }
}

TEST_F(Lovense, OtherGetRoutes) {
  EXPECT_EQ(proxy::lovense_stop_route(), proxy::ok_reply());
  EXPECT_EQ(queued_intensities(), std::vector<std::int64_t>{0});

  // The parser gives 125 for this action; the clamp in forward brings it to 100.
  EXPECT_EQ(proxy::lovense_function_route({{"action", "Vibrate:25"}}), proxy::ok_reply());
  EXPECT_EQ(queued_intensities(), std::vector<std::int64_t>{100});
  // Unlike "V" for levels, "Action" is not taken for "action": the route logs an empty action and
  // queues nothing, yet still replies OK.
  EXPECT_EQ(proxy::lovense_function_route({{"Action", "Vibrate:4"}}), proxy::ok_reply());
  EXPECT_EQ(proxy::lovense_function_route({{"action", "vibrate:4"}}), proxy::ok_reply());
  EXPECT_TRUE(queued_intensities().empty());

  // Quote, backslash and newline have to be escaped in the log, so that a query cannot break its
  // line in two.
  EXPECT_EQ(proxy::lovense_preset_route({{"name", "pulse"}, {"q", "a\"b\\c\nd"}}), proxy::ok_reply());
  EXPECT_EQ(proxy::lovense_preset_route({}), proxy::ok_reply());
  EXPECT_TRUE(queued_intensities().empty());

  EXPECT_EQ(proxy::lovense_root_route(), proxy::lovense_toys_payload());
  EXPECT_EQ(proxy::lovense_toys_route(), proxy::lovense_toys_payload());

  auto got = lines();
  // Drops the lines from queueing and draining, leaving one line per route call to compare.
  std::erase_if(got, [](const std::string& l) {
    return l.rfind("[lovense] no WS", 0) == 0 || l.rfind("[lovense] /lovense-poll", 0) == 0;
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "[lovense] GET /Stop",
                     "[lovense] GET /Function action=\"Vibrate:25\"",
                     "[lovense] GET /Function action=\"\"",
                     "[lovense] GET /Function action=\"vibrate:4\"",
                     "[lovense] GET /Preset {\"name\": \"pulse\", \"q\": \"a\\\"b\\\\c\\nd\"}",
                     "[lovense] GET /Preset {}",
                     "[lovense] GET /, returning toy list (server identity)",
                     "[lovense] GET /GetToys, returning toy list",
                 }));
}

TEST_F(Lovense, CommandDispatcher) {
  EXPECT_EQ(proxy::lovense_command(R"({"command":"Function","action":"Stop"})"), proxy::ok_reply());
  EXPECT_EQ(queued_intensities(), std::vector<std::int64_t>{0});
  EXPECT_EQ(proxy::lovense_command(R"({"command":"Function","action":"Vibrate:10,Rotate:15"})"), proxy::ok_reply());
  EXPECT_EQ(queued_intensities(), std::vector<std::int64_t>{75});
  // An action that is not a string is treated as empty: OK is returned and nothing is queued.
  EXPECT_EQ(proxy::lovense_command(R"({"command":"Function","action":7})"), proxy::ok_reply());
  EXPECT_TRUE(queued_intensities().empty());

  EXPECT_EQ(proxy::lovense_command(R"({"command":"GetToys"})"), proxy::lovense_toys_payload());
  // A key given twice keeps its last value.
  EXPECT_EQ(proxy::lovense_command(R"({"command":"Function","command":"GetToys"})"), proxy::lovense_toys_payload());
  // Whatever cannot be handled still gets the OK reply. Command names are case-sensitive, and
  // trailing text makes the whole body unreadable, so even a valid GetToys in front of it is
  // logged as an empty command.
  for (const char* body : {R"({"command":5})", "not json", "", "[]", R"({"command":"gettoys"})",
                           R"({"command":"GetToys"} trailing)"}) {
    EXPECT_EQ(proxy::lovense_command(body), proxy::ok_reply()) << body;
  }
  EXPECT_TRUE(queued_intensities().empty());

  // SyncTime replies with a time and logs no command line, which is why the list below has no
  // entry for it.
  auto sync = proxy::lovense_command(R"({"command":"PatternV2","type":"SyncTime"})");
  EXPECT_TRUE(sync.at("data").at("time").is_number_unsigned());

  auto got = lines();
  std::erase_if(got, [](const std::string& l) {
    return l.rfind("[lovense] no WS", 0) == 0 || l.rfind("[lovense] /lovense-poll", 0) == 0;
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "[lovense] command=Function action=\"Stop\"",
                     "[lovense] command=Function action=\"Vibrate:10,Rotate:15\"",
                     "[lovense] command=Function action=\"\"",
                     "[lovense] command=GetToys, returning toy list",
                     "[lovense] command=GetToys, returning toy list",
                     "[lovense] command=\"\" (no handler, returning OK)",
                     "[lovense] command=\"\" (no handler, returning OK)",
                     "[lovense] command=\"\" (no handler, returning OK)",
                     "[lovense] command=\"\" (no handler, returning OK)",
                     "[lovense] command=\"gettoys\" (no handler, returning OK)",
                     "[lovense] command=\"\" (no handler, returning OK)",
                 }));
}

}  // namespace
