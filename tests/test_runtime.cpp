// The run time's blocking-job primitive: captures of every kind survive the
// hop to the pool and back, exceptions come back to the caller, and a caller
// that is cancelled while its job runs resumes safely once the job is done.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/heap_trim.hpp"
#include "platform/runtime.hpp"

namespace {

namespace asio = boost::asio;

template <class T>
T run_on_io(asio::awaitable<T> task) {
  runtime::start(2);
  return asio::co_spawn(runtime::io(), std::move(task), asio::use_future).get();
}

TEST(RunBlocking, CapturedValuesOfEveryKindReachTheJobAndTheResultComesBack) {
  auto result = run_on_io([]() -> asio::awaitable<std::string> {
    std::string host(100, 'h');  // longer than any small-string buffer
    auto shared = std::make_shared<std::string>("shared");
    auto owned = std::make_unique<std::vector<int>>(1000, 7);
    auto job = [host, shared, owned = std::move(owned)] { return host + *shared + std::to_string(owned->size()); };
    std::string out = co_await runtime::run_blocking(job);
    // The caller's own locals are untouched by the job.
    co_return out + ":" + std::to_string(host.size()) + ":" + std::to_string(shared.use_count());
  }());
  EXPECT_EQ(result, std::string(100, 'h') + "shared1000:100:1");
}

TEST(RunBlocking, ManyConcurrentJobsWithStringCaptures) {
  runtime::start(2);
  std::vector<std::future<std::size_t>> results;
  for (int i = 0; i < 200; ++i) {
    results.push_back(asio::co_spawn(
        runtime::io(),
        [i]() -> asio::awaitable<std::size_t> {
          std::string name = "quest-" + std::to_string(i) + std::string(40, 'x');
          auto job = [name] { return name.size(); };
          co_return co_await runtime::run_blocking(job);
        },
        asio::use_future));
  }
  for (int i = 0; i < 200; ++i) EXPECT_EQ(results[i].get(), ("quest-" + std::to_string(i)).size() + 40);
}

TEST(RunBlocking, VoidJobsAndExceptionsReachTheCaller) {
  auto text = run_on_io([]() -> asio::awaitable<std::string> {
    int touched = 0;
    auto touch = [&touched] { touched = 1; };
    co_await runtime::run_blocking(touch);
    try {
      std::string why = "resolver said no";
      auto fail = [why]() -> int { throw std::runtime_error(why); };
      co_await runtime::run_blocking(fail);
    } catch (const std::runtime_error& e) {
      co_return std::to_string(touched) + " " + e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(text, "1 resolver said no");
}

TEST(RunBlocking, ACallerCancelledWhileItsJobRunsResumesAfterTheJob) {
  using namespace asio::experimental::awaitable_operators;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto outcome = run_on_io([finished]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer short_timer(ex, std::chrono::milliseconds(10));
    auto job = [finished]() -> asio::awaitable<std::string> {
      std::string label(64, 'j');
      auto slow = [label, finished] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished->store(true);
        return label;
      };
      co_return co_await runtime::run_blocking(slow);
    };
    // The timer wins the race; the job's side is cancelled but must still end cleanly.
    auto r = co_await (job() || short_timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0 ? std::string("job") : std::string("timer");
  }());
  // Whichever side won, the job ran to its end and nothing was freed twice.
  EXPECT_TRUE(outcome == "timer" || outcome == "job");
  EXPECT_TRUE(finished->load());
}

}  // namespace

TEST(BurstTracker, AClosingBurstCallsForOneTrim) {
  platform::BurstTracker t;
  // A few connections coming and going never count as a burst.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) t.opened();
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(t.closed());
  }
  // 200 open at once, 5 of them long-lived: the close that leaves 25 ends the burst, once.
  for (int i = 0; i < 200; ++i) t.opened();
  int trims = 0;
  for (int i = 0; i < 195; ++i) {
    if (t.closed()) {
      ++trims;
      EXPECT_EQ(t.live(), 25u);
    }
  }
  EXPECT_EQ(trims, 1);
  EXPECT_EQ(t.live(), 5u);
  // The next burst is measured from what was left.
  for (int i = 0; i < 128; ++i) t.opened();
  trims = 0;
  for (int i = 0; i < 128; ++i) trims += t.closed() ? 1 : 0;
  EXPECT_EQ(trims, 1);
}
