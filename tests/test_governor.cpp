// The dead-man timer, driven by the injectable monotonic clock.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "governor.hpp"
#include "logger.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "proxy/lovense.hpp"
#include "proxy/run.hpp"

namespace {

using namespace std::chrono_literals;
// This must equal the logged text in full once lines() has cut the prefix. The 300s in it is the
// limit, not the time elapsed: the trip at 314.9 s below expects the same words.
const std::string TRIP = "[governor] deadman: no command for 300s with toy active, forcing stop";

class Deadman : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::freeze_mono();  // only the test moves time
    proxy::register_deadman_stops();  // as the program's start does
    // With no socket registered, a stop goes to the poll queue, where queued() can read it.
    proxy::register_active_ws(nullptr);
    // The governor's level outlives a test, so it is put back to 0 before the queue is emptied and
    // the mark is written.
    governor::note(0);
    proxy::drain_pending_lovense();
    mark_ = "[test] start " + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    logger::write_line(mark_);
  }

  // Returns what was logged since this test's mark. Each line loses its prefix up to the first "]
  // ", and meeting the mark throws away what was collected before it.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& line : logger::recent(500)) {
      auto cut = line.find("] ");
      std::string text = cut == std::string::npos ? line : line.substr(cut + 2);
      if (text == mark_) out.clear();
      else out.push_back(std::move(text));
    }
    return out;
  }
  long trips() const {
    auto l = lines();
    return std::count(l.begin(), l.end(), TRIP);
  }
  // Reading empties the queue, so a second call shows just what arrived in between.
  std::vector<std::int64_t> queued() {
    std::vector<std::int64_t> out;
    for (const auto& m : proxy::drain_pending_lovense()) out.push_back(m.at("intensity").get<std::int64_t>());
    return out;
  }

  std::string mark_;
};

TEST(DeadmanNote, ClampsToPercent) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {250, 100}, {-5, 0}, {0, 0}, {1, 1}, {50, 50}, {99, 99}, {100, 100}, {101, 100}, {max, 100}, {min, 0}};
  for (auto [in, out] : cases) EXPECT_EQ(governor::note(in), out) << in;
}

TEST_F(Deadman, TripsOnceAfterSilenceAndSendsStop) {
  proxy::forward(50);
  // Discards the 50 that forward() queued, leaving the stop as the sole entry later.
  queued();

  platform::advance_mono(299'900ms);
  governor::deadman_check();
  EXPECT_EQ(trips(), 0) << "299.9 s counts as 299 whole seconds";

  // 299.9 s + 15 s = 314.9 s of silence, past the limit.
  platform::advance_mono(15s);
  governor::deadman_check();
  EXPECT_EQ(trips(), 1);
  EXPECT_EQ(queued(), std::vector<std::int64_t>{0});
  auto l = lines();
  auto at = std::find(l.begin(), l.end(), TRIP);
  ASSERT_NE(at, l.end());
  ASSERT_NE(at + 1, l.end());
  EXPECT_EQ(*(at + 1), "[lovense] no WS, queued for /lovense-poll, intensity=0, queue depth=1");

  // Another 40 x 15 s = 600 s of silence, twice the limit, must not trip it again.
  for (int i = 0; i < 40; ++i) {
    platform::advance_mono(15s);
    governor::deadman_check();
  }
  EXPECT_EQ(trips(), 1);
  EXPECT_TRUE(queued().empty());
}

// The tripping call itself sets the level to 0, which is why the second call is false with the
// clock unmoved. Exactly 300 s is enough to trip.
TEST_F(Deadman, TrippedReportsOnlyAtTheTrippingCall) {
  governor::note(1);
  platform::advance_mono(300s);
  EXPECT_TRUE(governor::deadman_tripped());
  EXPECT_FALSE(governor::deadman_tripped());
  EXPECT_EQ(governor::DEADMAN().value.level, 0);
}

// 2000 s pass in total, but each note(50) restarts the count, so no gap exceeds 200 s.
TEST_F(Deadman, RepeatedCommandsKeepItArmedButQuiet) {
  for (int i = 0; i < 10; ++i) {
    governor::note(50);
    platform::advance_mono(200s);
    governor::deadman_check();
  }
  EXPECT_EQ(trips(), 0);
}

TEST_F(Deadman, ZeroLastNeverTrips) {
  governor::note(50);
  governor::note(0);
  platform::advance_mono(10'000s);
  governor::deadman_check();
  governor::note(-5);  // clamps to 0
  platform::advance_mono(10'000s);
  governor::deadman_check();
  EXPECT_EQ(trips(), 0);
  EXPECT_TRUE(queued().empty());
}

TEST_F(Deadman, LoopChecksAtOnceWhenStarted) {
  governor::note(40);
  platform::advance_mono(301s);
  boost::asio::io_context io;
  // With an hour between checks, a trip within 200 ms can come from the first check alone.
  runtime::spawn(io.get_executor(), governor::deadman_loop(1h), "dead-man loop");
  io.run_for(200ms);
  EXPECT_EQ(trips(), 1);
  EXPECT_EQ(queued(), std::vector<std::int64_t>{0});
}

}  // namespace
