#pragma once
// A section of the log: the messages logged after a marker line.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "logger.hpp"
#include "support/server_fixture.hpp"

namespace testing_support {

class LogMark {
 public:
  LogMark() { reset(); }
  // Starts a new section.
  void reset() {
    static int count = 0;
    marker_ = "[test] section " + std::to_string(++count);
    logger::write_line(marker_);
  }
  // Messages (without stamps) logged since the marker, oldest first.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& m : recent_messages()) {
      if (m == marker_) out.clear();
      else out.push_back(std::move(m));
    }
    return out;
  }
  // The same, only those that start with the prefix.
  std::vector<std::string> lines_with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Waits (up to timeout_ms) until a message since the marker satisfies pred.
  bool wait_for(const std::function<bool(const std::string&)>& pred, int timeout_ms = 3000) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (const auto& m : lines())
        if (pred(m)) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  bool wait_for_line(const std::string& line, int timeout_ms = 3000) const {
    return wait_for([&](const std::string& m) { return m == line; }, timeout_ms);
  }
  bool wait_for_prefix(const std::string& prefix, int timeout_ms = 3000) const {
    return wait_for([&](const std::string& m) { return m.rfind(prefix, 0) == 0; }, timeout_ms);
  }

 private:
  std::string marker_;
};

}  // namespace testing_support
