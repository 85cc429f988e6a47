// The unbounded queue between producers on any thread and one consumer task.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/mailbox.hpp"

namespace {

namespace asio = boost::asio;
using Mailbox = platform::Mailbox<int>;

asio::awaitable<std::vector<int>> drain(std::shared_ptr<Mailbox> box) {
  std::vector<int> got;
  for (;;) {
    auto v = co_await box->pop();
    if (!v) break;
    got.push_back(*v);
  }
  co_return got;
}

TEST(Mailbox, ConsumerWakesForEveryPushFromManyThreadsAndEndsAfterClose) {
  asio::thread_pool pool(3);
  auto strand = asio::make_strand(pool);
  auto box = std::make_shared<Mailbox>(strand);
  std::promise<std::vector<int>> result;
  asio::co_spawn(strand, drain(box), [&](std::exception_ptr, std::vector<int> got) { result.set_value(got); });

  constexpr int PER_THREAD = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) EXPECT_TRUE(box->push(t * PER_THREAD + i));
    });
  for (auto& p : producers) p.join();
  box->close();
  EXPECT_FALSE(box->push(-1)) << "closed";

  auto got = result.get_future().get();
  ASSERT_EQ(got.size(), 4u * PER_THREAD) << "everything pushed before the close is handed out";
  // Each producer's items keep their order.
  std::vector<int> last(4, -1);
  for (int v : got) {
    EXPECT_GT(v % PER_THREAD, last[v / PER_THREAD]);
    last[v / PER_THREAD] = v % PER_THREAD;
  }
  pool.join();
}

TEST(Mailbox, CloseAndClearDropsWhatIsQueued) {
  asio::io_context io;
  auto box = std::make_shared<Mailbox>(io.get_executor());
  box->push(1);
  box->push(2);
  box->close_and_clear();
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

}  // namespace
