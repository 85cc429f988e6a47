#pragma once
// Messages for the web app that a module hands to a test's sink instead of
// the game link, kept in order of arrival.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace testing_support {

class Collected {
 public:
  // A plain function, so that it can be a module's message sink.
  static void push(const nlohmann::json& message) {
    auto& s = self();
    {
      std::lock_guard lock(s.mutex);
      s.messages.push_back(message);
    }
    s.cv.notify_all();
  }
  // Everything collected since the last take, oldest first.
  static std::vector<nlohmann::json> take() {
    auto& s = self();
    std::lock_guard lock(s.mutex);
    return std::exchange(s.messages, {});
  }
  // Waits until at least n messages are waiting to be taken.
  static bool wait_for(std::size_t n, int timeout_ms = 3000) {
    auto& s = self();
    std::unique_lock lock(s.mutex);
    return s.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s.messages.size() >= n; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<nlohmann::json> messages;
  };
  static State& self() {
    static State* s = new State();
    return *s;
  }
};

}  // namespace testing_support
