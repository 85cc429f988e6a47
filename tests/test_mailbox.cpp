// The unbounded queue between producers on any thread and one consumer task.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/mailbox.hpp"

namespace {

namespace asio = boost::asio;
using Mailbox = platform::Mailbox<int>;

// Taking the shared pointer by value copies it into the coroutine, so the mailbox outlives the
// waits. An empty result from pop() ends the loop.
asio::awaitable<std::vector<int>> drain(std::shared_ptr<Mailbox> box) {
  std::vector<int> got;
  for (;;) {
    auto v = co_await box->pop();
    if (!v) break;
    got.push_back(*v);
  }
  co_return got;
}

// Producers on plain threads and on the consumer's io_context (where a push
// that finds a gathered batch due runs the consumer on the producer's thread):
// every item pushed before the close is handed out once, each producer's in
// its order, with and without a gather time.
void many_producers(std::chrono::steady_clock::duration gather) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  auto strand = asio::make_strand(io);
  auto box = std::make_shared<Mailbox>(strand, gather);
  std::promise<std::vector<int>> result;
  asio::co_spawn(strand, drain(box), [&](std::exception_ptr, std::vector<int> got) { result.set_value(got); });
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) workers.emplace_back([&] { io.run(); });

  constexpr int PRODUCERS = 6, PER_PRODUCER = 2000;
  auto produce = [&](int t) {
    for (int i = 0; i < PER_PRODUCER; ++i) EXPECT_TRUE(box->push(t * PER_PRODUCER + i));
  };
  std::vector<std::thread> threads;
  std::promise<void> posted_done[PRODUCERS / 2];
  for (int t = 0; t < PRODUCERS; ++t) {
    if (t % 2 == 0) {
      threads.emplace_back(produce, t);
    } else {
      asio::post(io, [&, t] {
        produce(t);
        posted_done[t / 2].set_value();
      });
    }
  }
  for (auto& t : threads) t.join();
  for (auto& done : posted_done) done.get_future().wait();
  box->close();
  EXPECT_FALSE(box->push(-1)) << "closed";

  auto got = result.get_future().get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(PRODUCERS * PER_PRODUCER)) << "everything pushed before the close is handed out";
  std::vector<int> last(PRODUCERS, -1);
  for (int v : got) {
    EXPECT_GT(v % PER_PRODUCER, last[v / PER_PRODUCER]);
    last[v / PER_PRODUCER] = v % PER_PRODUCER;
  }
  guard.reset();
  for (auto& w : workers) w.join();
}

TEST(Mailbox, ConsumerGetsEveryPushFromManyThreadsInOrderAndEndsAfterClose) {
  many_producers(std::chrono::steady_clock::duration::zero());
  many_producers(std::chrono::microseconds(1));
}

TEST(Mailbox, ConsumerWakesForEveryPushOnAThreadPoolStrand) {
  asio::thread_pool pool(3);
  auto strand = asio::make_strand(pool);
  auto box = std::make_shared<Mailbox>(strand, std::chrono::microseconds(1));
  std::promise<std::vector<int>> result;
  asio::co_spawn(strand, drain(box), [&](std::exception_ptr, std::vector<int> got) { result.set_value(got); });
  std::thread producer([&] {
    for (int i = 0; i < 5000; ++i) box->push(i);
  });
  producer.join();
  box->close();
  auto got = result.get_future().get();
  ASSERT_EQ(got.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
  pool.join();
}

// With a gather time, pushes made on the consumer's io_context leave it
// waiting until the oldest item is that old; the push that finds it so runs
// the consumer before it returns (after its own queued() call); what a later
// push starts is handed out without another push.
TEST(Mailbox, PushThatFindsTheGatheredItemsDueRunsTheConsumerAtOnce) {
  using namespace std::chrono_literals;
  platform::freeze_mono();
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto box = std::make_shared<Mailbox>(strand, 2ms);
  std::vector<std::vector<int>> batches;
  auto consumer = [](std::shared_ptr<Mailbox> box, std::vector<std::vector<int>>& batches) -> asio::awaitable<void> {
    for (;;) {
      auto v = co_await box->pop();
      if (!v) break;
      std::vector<int> batch{*v};
      box->take(batch, 100);
      batches.push_back(batch);
    }
  };
  asio::co_spawn(strand, consumer(box, batches), asio::detached);
  io.poll();  // the consumer now waits

  std::vector<std::size_t> after;  // batches handed out right after each push
  bool queued_first = false;
  asio::post(io, [&] {
    box->push(1);
    after.push_back(batches.size());
    platform::advance_mono(1ms);
    box->push(2);
    after.push_back(batches.size());
    platform::advance_mono(1ms);
    box->push(3, [&] { queued_first = batches.empty(); });
    after.push_back(batches.size());
    box->push(4);
    after.push_back(batches.size());
  });
  io.poll();
  EXPECT_EQ(after, (std::vector<std::size_t>{0, 0, 1, 1}));
  EXPECT_TRUE(queued_first) << "queued() is called before the push runs the consumer";
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{1, 2, 3}, {4}}));
  box->close();
  io.run();
  platform::reset_clocks();
}

TEST(Mailbox, CloseAndClearDropsWhatIsQueued) {
  asio::io_context io;
  auto box = std::make_shared<Mailbox>(io.get_executor());
  box->push(1);
  box->push(2);
  box->close_and_clear();
  // The 99 shows that the handler really ran and replaced it with an empty list.
  std::vector<int> got{99};
  asio::co_spawn(io, drain(box), [&](std::exception_ptr, std::vector<int> v) { got = v; });
  io.run();
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(box->size(), 0u);
}

// A consumer that takes what queued up in one go gets it oldest first, no
// more than it asked for, and the rest stays queued, also after close.
TEST(Mailbox, TakeMovesQueuedItemsInOrderUpToTheLimit) {
  asio::io_context io;
  Mailbox box(io.get_executor());
  for (int i = 1; i <= 5; ++i) box.push(i);
  std::vector<int> got{0};
  EXPECT_EQ(box.take(got, 3), 3u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  box.close();
  EXPECT_EQ(box.take(got, 10), 2u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(box.take(got, 10), 0u);
}

// Bounded in bytes: producers that wait for room are queued in the order they
// came, each once the queue has room for its item (an oversized one once the
// queue is empty), and never past the capacity; push still queues at once;
// room() waits below the capacity; a close refuses those still waiting.
TEST(Mailbox, BoundedProducersWaitForRoomInOrderAndCloseRefusesThem) {
  using Box = platform::Mailbox<std::string>;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);  // poll() keeps working between steps
  const std::size_t item = platform::queued_bytes(std::string(100, 'x'));
  Box box(io.get_executor(), std::chrono::steady_clock::duration::zero(), 3 * item);
  std::vector<std::string> outcome;
  auto producer = [&](std::string text) -> asio::awaitable<void> {
    const bool queued = co_await box.push_when_room(text);
    outcome.push_back((queued ? "queued " : "refused ") + text.substr(0, 2));
  };
  auto text = [](char c, std::size_t n = 100) { return std::string(1, c) + std::string(1, c) + std::string(n - 2, '.'); };
  for (char c : {'a', 'b', 'c', 'd', 'e'}) asio::co_spawn(io, producer(text(c)), asio::detached);
  asio::co_spawn(io, producer(text('f', 10 * item)), asio::detached);  // larger than the capacity
  io.poll();
  EXPECT_EQ(outcome, (std::vector<std::string>{"queued aa", "queued bb", "queued cc"}));
  EXPECT_EQ(box.bytes(), 3 * item);
  EXPECT_FALSE(box.has_room());
  bool roomy = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await box.room();
    roomy = true;
  }, asio::detached);
  EXPECT_TRUE(box.push(text('z'))) << "push never waits";
  io.poll();
  EXPECT_FALSE(roomy);

  auto pop_one = [&] {
    auto v = box.try_pop();
    io.poll();
    return v ? v->substr(0, 2) : std::string("none");
  };
  EXPECT_EQ(pop_one(), "aa");
  EXPECT_EQ(outcome.size(), 3u) << "still no room for one more: zz went past the bound";
  EXPECT_EQ(pop_one(), "bb");
  EXPECT_EQ(outcome.back(), "queued dd");
  EXPECT_TRUE(roomy || box.bytes() >= 3 * item);
  EXPECT_LE(box.bytes(), 3 * item);
  for (const char* want : {"cc", "zz", "dd"}) EXPECT_EQ(pop_one(), want);
  EXPECT_EQ(outcome.back(), "queued ee");
  EXPECT_EQ(pop_one(), "ee");
  EXPECT_EQ(outcome.back(), "queued ff") << "an oversized item goes once the queue is empty";
  EXPECT_TRUE(roomy);

  for (char c : {'g', 'h'}) asio::co_spawn(io, producer(text(c)), asio::detached);
  io.poll();
  EXPECT_EQ(outcome.back(), "queued ff") << "both wait behind the oversized item";
  box.close();
  io.poll();
  EXPECT_EQ(outcome, (std::vector<std::string>{"queued aa", "queued bb", "queued cc", "queued dd", "queued ee",
                                               "queued ff", "refused gg", "refused hh"}));
  EXPECT_EQ(pop_one(), "ff") << "what was queued before the close is still handed out";
}

}  // namespace
