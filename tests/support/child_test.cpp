/*
 * Runs the current test binary a second time for a single test and passes numbers from that child
 * to its parent through files in a temporary folder. The parent names the folder in QH_CHILD_DIR,
 * the child writes with publish_number(), and wait_number() polls until the file has text.
 */
#include "support/child_test.hpp"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace testing_support {

namespace {

std::string self_path() {
  // readlink() adds no terminating zero, so the string is built from the returned length.
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
}

}  // namespace

ChildTest::ChildTest(const std::string& test, std::map<std::string, std::string> env) : dir_(make_temp_dir()) {
  env["QH_CHILD_DIR"] = dir_;
  process_ = std::make_unique<HelperProcess>(self_path(), std::move(env), dir_, false,
                                             std::vector<std::string>{"--gtest_filter=" + test,
                                                                      "--gtest_also_run_disabled_tests"});
}

unsigned long ChildTest::wait_number(const std::string& name, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::string text = read_file(dir_ + "/" + name);
    // Empty text counts as not yet published.
    if (!text.empty()) return std::strtoul(text.c_str(), nullptr, 10);
    if (std::chrono::steady_clock::now() > deadline || !process_->running()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<std::string> child_dir() {
  const char* dir = std::getenv("QH_CHILD_DIR");
  if (!dir) return std::nullopt;
  return std::string(dir);
}

void publish_number(const std::string& name, unsigned long value) {
  const std::string path = *child_dir() + "/" + name, temp = path + ".new";
  std::ofstream(temp) << value;
  // Renaming within one folder is atomic, so the polling parent never reads a half-written number.
  std::rename(temp.c_str(), path.c_str());
}

bool set_file_limit(rlim_t soft) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // The hard limit stays as it was; a soft value above it makes setrlimit fail.
  limit.rlim_cur = soft;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::size_t open_file_handles() {
  std::size_t count = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++count;
    ::closedir(d);
    // With 0, 1 and 2 open, the folder lists 0 to 3, and 4 - 1 gives 3.
    --count;  // the listing's own handle
  }
  return count;
}

}  // namespace testing_support
