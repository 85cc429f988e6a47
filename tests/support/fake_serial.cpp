/*
 * Plays a serial device on a pseudo terminal: a thread reads the master side, records the bytes
 * and answers identify lines from the script, while the program opens the slave side by its path.
 * Tests steer that thread through atomic flags, and a mutex guards the recorded bytes and the
 * identify count. Separate helpers hold a lock on a device and replace the platform's port
 * listing.
 */
#include "support/fake_serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace testing_support {

FakeSerialDevice::FakeSerialDevice(FakeDeviceScript script) : script_(std::move(script)) {
  char name[128];
  termios raw{};
  ::cfmakeraw(&raw);
  // Raw mode turns off echo and newline translation, so both sides see exactly the bytes written.
  if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  path_ = name;
  // Started last, because run() uses the descriptors set above.
  thread_ = std::thread([this] { run(); });
}

FakeSerialDevice::~FakeSerialDevice() {
  stop_ = true;
  // Joined before closing, so run() cannot touch a closed descriptor; after vanish() both are
  // already -1.
  thread_.join();
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

void FakeSerialDevice::run() {
  std::string line;
  std::optional<std::chrono::steady_clock::time_point> first_identify;
  while (!stop_) {
    if (vanish_) {
      // Only this thread closes the terminal, so no descriptor is used after its close.
      std::lock_guard lock(mutex_);
      ::close(master_);
      ::close(slave_);
      // vanish() waits for this -1.
      master_ = slave_ = -1;
      return;
    }
    int fd = master_;
    // Unread bytes stay in the terminal, while the short sleep keeps the stop and vanish flags
    // checked.
    if (stalled_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN)) continue;
    char buf[4096];
    const std::size_t pace = pace_bytes_;
    // At 16 bytes every 100 ms, this takes at most about 160 bytes a second.
    ssize_t n = ::read(fd, buf, pace ? std::min(pace, sizeof buf) : sizeof buf);
    if (n <= 0) continue;
    if (pace) std::this_thread::sleep_for(std::chrono::milliseconds(pace_every_ms_.load()));
    // Decided under the lock but written after its release, so a blocking write does not hold up
    // received().
    std::vector<bool> answers;
    {
      std::lock_guard lock(mutex_);
      received_.append(buf, static_cast<std::size_t>(n));
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          line.push_back(buf[i]);
          continue;
        }
        // The line survives between reads, so "D" followed by "0\n" still matches.
        if (line == "D0") {
          ++identifies_;
          auto now = std::chrono::steady_clock::now();
          if (!first_identify) first_identify = now;
          // With answer_after at 500 ms, the first line (0 ms elapsed) gets no reply and one 600
          // ms later does; at 0 the first is answered too.
          answers.push_back(now - *first_identify >= script_.answer_after);
        }
        line.clear();
      }
    }
    for (bool answer : answers)
      if (answer && !script_.reply.empty()) (void)!::write(fd, script_.reply.data(), script_.reply.size());
  }
}

std::string FakeSerialDevice::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool FakeSerialDevice::wait_for_tail(const std::string& tail, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (received().ends_with(tail)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return received().ends_with(tail);
}

int FakeSerialDevice::identify_count() const {
  std::lock_guard lock(mutex_);
  return identifies_;
}

void FakeSerialDevice::vanish() {
  vanish_ = true;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (master_ < 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

platform::SerialPortInfo FakeSerialDevice::usb_port(std::uint16_t vendor_id, std::uint16_t product_id,
                                                    std::optional<std::string> product) const {
  return {.path = path_,
          .kind = platform::SerialPortKind::Usb,
          .usb = platform::UsbIdentity{.vendor_id = vendor_id, .product_id = product_id, .product = product}};
}

// flock() locks belong to the open file description, so this one conflicts even with another open
// in the same process. LOCK_NB reports a held lock at once through `locked`.
ForeignLock::ForeignLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
  locked = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

ForeignLock::~ForeignLock() {
  if (fd_ >= 0) ::close(fd_);
}

FakePortListing::FakePortListing(std::vector<platform::SerialPortInfo> ports) {
  state_->listing.ports = std::move(ports);
  install();
}

FakePortListing::FakePortListing(std::string error) {
  state_->listing.error = std::move(error);
  install();
}

void FakePortListing::install() {
  // The lister shares ownership of the state, so a copy of it can outlive this object, and a later
  // set() shows in the next listing.
  platform::set_serial_port_lister([state = state_] {
    std::lock_guard lock(state->mutex);
    return state->listing;
  });
}

FakePortListing::~FakePortListing() { platform::set_serial_port_lister(nullptr); }

void FakePortListing::set(std::vector<platform::SerialPortInfo> ports) {
  std::lock_guard lock(state_->mutex);
  state_->listing.ports = std::move(ports);
}

}  // namespace testing_support
