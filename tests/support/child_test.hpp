#pragma once
// The running test binary again, in a process of its own that runs one
// (disabled) test: for servers that need a file-handle limit of their own.
// The child finds a folder for what it hands back in QH_CHILD_DIR.
#include <sys/resource.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace testing_support {

class ChildTest {
 public:
  // test: the full name of the child's test; env: what the child gets beside
  // QH_CHILD_DIR and the sanitizer settings.
  explicit ChildTest(const std::string& test, std::map<std::string, std::string> env = {});
  // A number that the child published under the name, once it has (0 after the time-out).
  unsigned long wait_number(const std::string& name, int timeout_ms = 20000) const;
  HelperProcess& process() { return *process_; }

 private:
  std::string dir_;
  std::unique_ptr<HelperProcess> process_;
};

// In the child: its folder, when it runs as a ChildTest.
std::optional<std::string> child_dir();
// In the child: hands a number (a port) to the parent.
void publish_number(const std::string& name, unsigned long value);
// Sets this process's soft limit of file handles.
bool set_file_limit(rlim_t soft);
// The file handles this process has open.
std::size_t open_file_handles();

}  // namespace testing_support
