// The pattern player: keyframe reading, interpolation, the PatternV2
// command and the ticks, driven by the injectable monotonic clock.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "governor.hpp"
#include "logger.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "proxy/lovense.hpp"
#include "proxy/pattern_player.hpp"
#include "proxy/run.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using proxy::PatternAction;
using Frames = std::vector<PatternAction>;

class Pattern : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::freeze_mono();  // only the test moves time
    proxy::register_deadman_stops();  // as the program's start does
    proxy::register_active_ws(nullptr);
    {
      auto& slot = proxy::PATTERN_V2();
      std::lock_guard lock(slot.mutex);
      slot.state = {};
    }
    governor::note(0);
    proxy::drain_pending_lovense();
    mark_ = "[test] start " + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    logger::write_line(mark_);
  }

  static json cmd(json body) { return proxy::pattern_v2_command(body); }
  static json setup(json actions) { return cmd({{"type", "Setup"}, {"actions", std::move(actions)}}); }
  // Returns a copy taken under the lock, so a test can read it freely and must call again to see
  // later changes.
  static proxy::PatternV2State state() {
    auto& slot = proxy::PATTERN_V2();
    std::lock_guard lock(slot.mutex);
    return slot.state;
  }
  // Intensities that reached the web app since the last call.
  static std::vector<std::int64_t> sent() {
    std::vector<std::int64_t> out;
    for (const auto& m : proxy::drain_pending_lovense()) out.push_back(m.at("intensity").get<std::int64_t>());
    return out;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& line : logger::recent(500)) {
      // Cuts the logger's own prefix at the first "] ". The mark contains "] " too, but further
      // on, so it survives whole and can be compared.
      auto cut = line.find("] ");
      std::string text = cut == std::string::npos ? line : line.substr(cut + 2);
      if (text == mark_) out.clear();
      else if (text.rfind("[lovense] PatternV2", 0) == 0) out.push_back(std::move(text));
    }
    return out;
  }

  std::string mark_;
};

TEST(PatternMath, InterpolatesBetweenKeyframes) {
  const Frames ramp{{0, 0}, {1000, 100}};
  // The slope is one per 10 ms and halves round up: 505 ms is 50.5 and gives 51, 994 ms is 99.4
  // and gives 99, 995 ms is 99.5 and gives 100. Past the last keyframe its value holds.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {-10, 0}, {0, 0}, {10, 1}, {500, 50}, {505, 51}, {994, 99}, {995, 100}, {999, 100}, {1000, 100}, {99999, 100}};
  for (auto [cur, h] : cases) EXPECT_EQ(proxy::pattern_intensity(ramp, cur), h) << cur;

  EXPECT_EQ(proxy::pattern_intensity({{0, 0}, {10, 150}}, 20), 100);
  EXPECT_EQ(proxy::pattern_intensity({{0, 0}, {10, -5}}, 20), 0);
  EXPECT_EQ(proxy::pattern_intensity({{0, 0}, {10, 150}}, 9), 100) << "values between keyframes are limited too";
  EXPECT_EQ(proxy::pattern_intensity({{100, 80}, {200, 20}}, 150), 50) << "falling slope";
  EXPECT_EQ(proxy::pattern_intensity({{100, 80}, {200, 20}}, 99), 0) << "before the first keyframe";
  // Two keyframes share ts 100, a span of zero; at that moment the later one counts.
  EXPECT_EQ(proxy::pattern_intensity({{0, 10}, {100, 10}, {100, 90}, {200, 90}}, 100), 90) << "a step";
  EXPECT_EQ(proxy::pattern_intensity({{0, 30}}, 0), 30);
  EXPECT_EQ(proxy::pattern_intensity({}, 0), 0);

  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  // The span from min to max is about 2^64 and doesn't fit a signed 64-bit integer. Time 0 lies at
  // its middle, which gives a value near 0 here and 50 in the next check.
  EXPECT_EQ(proxy::pattern_intensity({{min, min}, {max, max}}, 0), 0) << "extreme spans stay defined";
  EXPECT_EQ(proxy::pattern_intensity({{min, 0}, {max, 100}}, 0), 50);
}

TEST(PatternMath, KeyframeListForms) {
  const Frames ramp{{0, 0}, {1000, 100}};
  auto parse = [](const char* text) {
    auto v = json::parse(text);
    return proxy::parse_keyframes(&v);
  };
  EXPECT_EQ(parse(R"([{"ts":0,"pos":0},{"ts":1000,"pos":100,"extra":"x"}])"), ramp);
  EXPECT_EQ(parse(R"([[0,0],[1000,100]])"), ramp);
  EXPECT_EQ(parse(R"([[0,0],{"pos":100,"ts":1000}])"), ramp);
  // Negative numbers are kept; the limit to 0..100 comes in pattern_intensity.
  EXPECT_EQ(parse(R"([[-5,-1]])"), (Frames{{-5, -1}}));
  EXPECT_EQ(parse("[[9223372036854775807,0]]"), (Frames{{std::numeric_limits<std::int64_t>::max(), 0}}));
  EXPECT_EQ(parse("[]"), Frames{});
  EXPECT_EQ(proxy::parse_keyframes(nullptr), Frames{});

  // One bad entry empties the whole list, even when a good one comes before it. 1e3 is refused
  // because the parser reads it as floating point, and 9223372036854775808 is one more than a
  // signed 64-bit integer holds.
  for (const char* bad : {R"([{"ts":0,"pos":1.5}])", R"([[0,0],{"ts":10}])", R"([{"ts":1e3,"pos":0}])",
                          R"([{"ts":"0","pos":0}])", R"([[0,0,0]])", R"([[0]])", R"([{"ts":9223372036854775808,"pos":0}])",
                          R"([[0,0],null])", R"({"ts":0,"pos":0})", R"("[[0,0]]")", "5"}) {
    EXPECT_EQ(parse(bad), Frames{}) << bad;
  }
}

TEST_F(Pattern, SetupPlayRisesAndHolds) {
  EXPECT_EQ(setup(json::parse(R"([{"ts":0,"pos":0},{"ts":1000,"pos":100}])")), proxy::ok_reply());
  // -1 lies outside 0..100, so the first tick finds a change whatever its value is.
  EXPECT_EQ(state().last_sent, -1);
  EXPECT_EQ(cmd({{"type", "Play"}, {"startTime", 0}}), proxy::ok_reply());

  proxy::pattern_v2_step();  // the first tick sends its value, 0 included
  proxy::pattern_v2_step();
  EXPECT_EQ(sent(), std::vector<std::int64_t>{0});
  platform::advance_mono(500ms);
  proxy::pattern_v2_step();
  proxy::pattern_v2_step();
  EXPECT_EQ(sent(), std::vector<std::int64_t>{50});
  // 500 + 495 = 995 ms rounds to 100. Ten seconds later the last keyframe still gives 100, so
  // there is nothing new to send.
  platform::advance_mono(495ms);
  proxy::pattern_v2_step();
  platform::advance_mono(10s);
  proxy::pattern_v2_step();
  proxy::pattern_v2_step();
  EXPECT_EQ(sent(), std::vector<std::int64_t>{100}) << "holds the final position without resending";

  EXPECT_EQ(lines(), (std::vector<std::string>{"[lovense] PatternV2 Setup, 2 keyframes, last ts 1000 ms",
                                               "[lovense] PatternV2 Play anchor video_ms=0 (keyframes=2)"}));
}

TEST_F(Pattern, ArrayFormPlaysTheSame) {
  setup(json::parse("[[0,0],[1000,100]]"));
  cmd({{"type", "Play"}});
  proxy::pattern_v2_step();
  platform::advance_mono(505ms);
  proxy::pattern_v2_step();
  auto got = sent();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 51);
}

TEST_F(Pattern, InvalidListLoadsEmptyAndPlaysNothing) {
  setup(json::parse(R"([{"ts":0,"pos":1.5}])"));
  cmd({{"type", "Setup"}});  // no "actions"
  cmd({{"type", "Setup"}, {"actions", "none"}});
  cmd({{"type", "Play"}});
  proxy::pattern_v2_step();
  EXPECT_TRUE(sent().empty());
  // Play sets its anchor even with no keyframes; ticks then have no value to send, not even 0.
  EXPECT_TRUE(state().anchor.has_value());
  EXPECT_EQ(lines(), (std::vector<std::string>{"[lovense] PatternV2 Setup, 0 keyframes, last ts 0 ms",
                                               "[lovense] PatternV2 Setup, 0 keyframes, last ts 0 ms",
                                               "[lovense] PatternV2 Setup, 0 keyframes, last ts 0 ms",
                                               "[lovense] PatternV2 Play anchor video_ms=0 (keyframes=0)"}));
}

TEST_F(Pattern, PlayAnchorsAtStartPlusOffset) {
  setup(json::parse("[[0,0],[1000,100]]"));
  struct Case {
    json body;
    // The sum of startTime and offsetTime, where a field that isn't a signed 64-bit integer counts
    // as 0: 1.5 and 250 give 250, "500" and -100 give -100. The largest value plus 1 wraps round
    // to the smallest.
    std::int64_t video_ms;
  } cases[] = {
      {{{"type", "Play"}, {"startTime", 500}, {"offsetTime", 250}}, 750},
      {{{"type", "Resume"}, {"startTime", 1.5}, {"offsetTime", 250}}, 250},
      {{{"type", "Play"}, {"startTime", "500"}, {"offsetTime", -100}}, -100},
      {{{"type", "Play"}, {"startTime", json::parse("9223372036854775808")}}, 0},
      {{{"type", "Play"}, {"startTime", std::numeric_limits<std::int64_t>::max()}, {"offsetTime", 1}},
       std::numeric_limits<std::int64_t>::min()},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    cmd(c.body);
    EXPECT_EQ(state().anchor_video_ms, c.video_ms) << c.body.dump();
    expected.push_back("[lovense] PatternV2 " + c.body["type"].get<std::string>() +
                       " anchor video_ms=" + std::to_string(c.video_ms) + " (keyframes=2)");
  }
  auto got = lines();
  got.erase(got.begin());  // the Setup line
  EXPECT_EQ(got, expected);

  // 500 + 250 = 750 ms on a ramp of one per 10 ms gives 75; the frozen clock adds nothing.
  cmd({{"type", "Play"}, {"startTime", 500}, {"offsetTime", 250}});
  proxy::pattern_v2_step();
  EXPECT_EQ(sent(), std::vector<std::int64_t>{75});
}

TEST_F(Pattern, SetupForgetsAnchorButKeepsPlaying) {
  setup(json::parse("[[0,40]]"));
  cmd({{"type", "Play"}});
  proxy::pattern_v2_step();
  EXPECT_EQ(sent(), std::vector<std::int64_t>{40});
  setup(json::parse("[[0,40]]"));
  proxy::pattern_v2_step();
  // The player still counts as playing, but without an anchor a tick has no position and sends
  // nothing until Resume.
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(state().playing);
  cmd({{"type", "Resume"}});
  proxy::pattern_v2_step();
  EXPECT_EQ(sent(), std::vector<std::int64_t>{40}) << "Setup's -1 makes the next value go out";
}

TEST_F(Pattern, PauseStopsAtOnceAndResumeSendsSameValueAgain) {
  setup(json::parse("[[0,60]]"));
  cmd({{"type", "Play"}});
  proxy::pattern_v2_step();
  EXPECT_EQ(sent(), std::vector<std::int64_t>{60});

  for (const char* stop : {"Pause", "Stop"}) {
    EXPECT_EQ(cmd({{"type", stop}}), proxy::ok_reply());
    // This 0 comes from the command itself, as no tick has run since.
    EXPECT_EQ(sent(), std::vector<std::int64_t>{0}) << stop;
    auto st = state();
    EXPECT_FALSE(st.playing);
    EXPECT_FALSE(st.anchor.has_value());
    // The keyframes stay loaded, so Resume works without another Setup.
    EXPECT_EQ(st.keyframes.size(), 1u);
    proxy::pattern_v2_step();
    EXPECT_TRUE(sent().empty());

    cmd({{"type", "Resume"}});
    proxy::pattern_v2_step();
    EXPECT_EQ(sent(), std::vector<std::int64_t>{60}) << "the toy must not stay at 0 after " << stop;
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[lovense] PatternV2 Setup, 1 keyframes, last ts 0 ms",
                         "[lovense] PatternV2 Play anchor video_ms=0 (keyframes=1)",
                         "[lovense] PatternV2 Pause",
                         "[lovense] PatternV2 Resume anchor video_ms=0 (keyframes=1)",
                         "[lovense] PatternV2 Stop",
                         "[lovense] PatternV2 Resume anchor video_ms=0 (keyframes=1)",
                     }));
}

TEST_F(Pattern, ResumeOnZeroSendsNothingAfterPause) {
  // The pattern stays at 0 for its first second, so Resume finds the value that Pause has already
  // sent. Setup is different: it would make even a 0 go out again.
  setup(json::parse("[[0,0],[1000,0],[2000,100]]"));
  cmd({{"type", "Play"}});
  proxy::pattern_v2_step();
  sent();
  cmd({{"type", "Pause"}});
  EXPECT_EQ(sent(), std::vector<std::int64_t>{0});
  cmd({{"type", "Resume"}});
  proxy::pattern_v2_step();
  EXPECT_TRUE(sent().empty()) << "the toy is already at 0";
}

TEST_F(Pattern, AfterDeadmanTripWaitsForNextChange) {
  setup(json::parse("[[0,60],[300500,60],[301000,100]]"));
  cmd({{"type", "Play"}});
  proxy::pattern_v2_step();
  EXPECT_EQ(sent(), std::vector<std::int64_t>{60});

  platform::advance_mono(300s);
  // The value is still 60, so this tick sends nothing, and the governor's check then sends its own
  // 0.
  proxy::pattern_v2_step();
  governor::deadman_check();
  EXPECT_EQ(sent(), std::vector<std::int64_t>{0});
  // The player still has 60 as its last sent value, so the governor's 0 doesn't make it send 60
  // again.
  proxy::pattern_v2_step();
  EXPECT_TRUE(sent().empty()) << "the steady value is not sent again";

  // 300600 ms is 100 ms into a 500 ms rise from 60 to 100: 60 + 40 * 100 / 500 = 68.
  platform::advance_mono(600ms);  // 300.6 s into the video: the ramp has begun
  proxy::pattern_v2_step();
  auto got = sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got[0], 68);
  EXPECT_LE(got[0], 69);
}

TEST_F(Pattern, SyncTimeAnswersWallClockAndChangesNothing) {
  setup(json::parse("[[0,60]]"));
  const auto before_state = state();
  // Wall-clock readings around the call bracket the answer, because this clock isn't frozen like
  // the monotonic one.
  const auto before = platform::unix_millis();
  auto reply = cmd({{"type", "SyncTime"}});
  const auto after = platform::unix_millis();
  ASSERT_TRUE(reply.at("data").at("time").is_number_unsigned());
  const auto t = reply["data"]["time"].get<std::uint64_t>();
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply["code"], 200);
  EXPECT_EQ(reply["type"], "OK");
  EXPECT_EQ(state().keyframes, before_state.keyframes);
  EXPECT_EQ(state().last_sent, before_state.last_sent);

  // Moves the wall clock to an hour before 1970. The time is unsigned, so it must stop at 0 rather
  // than wrap to a huge number.
  platform::set_wall_offset(-std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch() + 1h));
  EXPECT_EQ(cmd({{"type", "SyncTime"}})["data"]["time"], 0);
  platform::set_wall_offset(0ns);
  EXPECT_EQ(lines().size(), 1u) << "SyncTime logs nothing";
}

TEST_F(Pattern, UnknownTypeIsLoggedAndIgnored) {
  // Types are case-sensitive. A type that isn't a string, or a body that is null, is logged as
  // empty; the reply is still OK.
  EXPECT_EQ(cmd({{"type", "play"}}), proxy::ok_reply());
  EXPECT_EQ(cmd({{"type", 3}}), proxy::ok_reply());
  EXPECT_EQ(cmd(nullptr), proxy::ok_reply());
  EXPECT_FALSE(state().playing);
  EXPECT_EQ(lines(), (std::vector<std::string>{"[lovense] PatternV2 unknown type=\"play\"",
                                               "[lovense] PatternV2 unknown type=\"\"",
                                               "[lovense] PatternV2 unknown type=\"\""}));
}

TEST_F(Pattern, DispatcherRoutesPatternV2) {
  // Goes through the JSON text and the command dispatcher, where the other tests call the player's
  // command directly.
  proxy::lovense_command(R"({"command":"PatternV2","type":"Setup","actions":[[0,30]]})");
  proxy::lovense_command(R"({"command":"PatternV2","type":"Play","startTime":0})");
  proxy::pattern_v2_step();
  EXPECT_EQ(sent(), std::vector<std::int64_t>{30});
}

TEST_F(Pattern, TickLoopTicksAtOnceThenOnItsGrid) {
  setup(json::parse("[[0,0],[100000,100]]"));
  cmd({{"type", "Play"}});
  {
    boost::asio::io_context io;
    runtime::spawn(io.get_executor(), proxy::pattern_v2_tick(1h), "pattern player");
    // run_for returns after 100 ms although the loop is waiting for its next tick; leaving the
    // block destroys the io_context and that loop with it.
    io.run_for(100ms);
  }
  EXPECT_EQ(sent(), std::vector<std::int64_t>{0}) << "one tick at once, the next an hour later";

  boost::asio::io_context io;
  runtime::spawn(io.get_executor(), proxy::pattern_v2_tick(1ms), "pattern player");
  // Time moves before the loop starts, so its first tick sees 1000 ms, which on a slope of one per
  // second gives 1.
  platform::advance_mono(1s);
  io.run_for(50ms);
  platform::advance_mono(1s);
  io.run_for(50ms);
  // Ticks come every millisecond, yet a value goes out once, when it changes.
  EXPECT_EQ(sent(), (std::vector<std::int64_t>{1, 2}));
}

TEST(PatternGrid, NextTickStaysOnTheGrid) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point next{1000ms};
  const std::pair<Clock::duration, Clock::duration> cases[] = {
      // now, first tick not before it
      {0ms, 1000ms}, {1000ms, 1000ms}, {1001ms, 1016ms}, {1015ms, 1016ms}, {1016ms, 1016ms},
      {1017ms, 1032ms}, {1000ms + 16ms * 1000 - 1ns, 1000ms + 16ms * 1000}, {1000ms + 16ms * 1000, 1000ms + 16ms * 1000},
  };
  for (auto [now, tick] : cases)
    EXPECT_EQ(proxy::next_on_grid(next, 16ms, Clock::time_point(now)), Clock::time_point(tick)) << now.count();
}

TEST_F(Pattern, TimerIsParkedWhileNothingPlays) {
  boost::asio::io_context io;
  // Runs the player until a 20 ms stretch passes without a handler: at once
  // when it parks, never (here: for 2 s) when its 1 ms timer keeps firing.
  auto parks = [&io] {
    for (int i = 0; i < 100; ++i)
      if (io.run_for(20ms) == 0) return true;
    return false;
  };
  runtime::spawn(io.get_executor(), proxy::pattern_v2_tick(1ms), "pattern player");
  EXPECT_TRUE(parks()) << "no timer fires while nothing plays";

  setup(json::parse("[[0,0],[1000,100]]"));
  EXPECT_EQ(io.run_for(30ms), 0u) << "a Setup alone plays nothing";
  cmd({{"type", "Play"}});
  io.run_for(50ms);
  platform::advance_mono(500ms);
  io.run_for(50ms);
  EXPECT_EQ(sent(), (std::vector<std::int64_t>{0, 50})) << "Play wakes the player";

  cmd({{"type", "Pause"}});
  EXPECT_EQ(sent(), std::vector<std::int64_t>{0});
  EXPECT_TRUE(parks()) << "parked again after Pause";

  cmd({{"type", "Resume"}, {"startTime", 500}});
  io.run_for(50ms);
  EXPECT_EQ(sent(), std::vector<std::int64_t>{50});
  platform::advance_mono(600ms);  // past the last keyframe: the value holds
  EXPECT_TRUE(parks()) << "a pattern holding its final value needs no ticks";
  EXPECT_EQ(sent(), std::vector<std::int64_t>{100});
  cmd({{"type", "Play"}, {"startTime", 250}});
  io.run_for(50ms);
  EXPECT_EQ(sent(), std::vector<std::int64_t>{25}) << "a new Play after the end plays again";
}

TEST_F(Pattern, WakeKeepsTheTickGrid) {
  boost::asio::io_context io;
  runtime::spawn(io.get_executor(), proxy::pattern_v2_tick(1h), "pattern player");
  io.run_for(20ms);  // the tick at once; the next is due an hour after it
  setup(json::parse("[[0,40]]"));
  cmd({{"type", "Play"}});
  io.run_for(50ms);
  EXPECT_TRUE(sent().empty()) << "the first tick after Play waits for its place on the grid";
}

}  // namespace
