#pragma once
// Fake serial devices on pseudo terminals, and a port listing that shows them
// as USB ports, so that the serial code can be driven without real hardware.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial_port.hpp"

namespace testing_support {

struct FakeDeviceScript {
  // Sent back for every identify line ("D0") that the device answers.
  std::string reply;
  // Identify lines that arrive earlier than this after the first one are not
  // answered: a board that is still starting.
  std::chrono::milliseconds answer_after{0};
};

class FakeSerialDevice {
 public:
  explicit FakeSerialDevice(FakeDeviceScript script = {});
  ~FakeSerialDevice();
  FakeSerialDevice(const FakeSerialDevice&) = delete;
  FakeSerialDevice& operator=(const FakeSerialDevice&) = delete;

  // The terminal's path, "/dev/pts/N".
  const std::string& path() const { return path_; }
  // Every byte the program has written to the device so far.
  std::string received() const;
  // Waits until the received bytes end with `tail` (or the time-out passes).
  bool wait_for_tail(const std::string& tail, int timeout_ms = 2000) const;
  // How many identify lines arrived.
  int identify_count() const;
  // The device goes away: its side of the terminal is closed.
  void vanish();
  // A stalled device takes no bytes, so the terminal's buffer fills up.
  void set_stalled(bool stalled) { stalled_ = stalled; }
  // A slow device takes at most `bytes` every `every`; 0 bytes: as fast as it can.
  void set_pace(std::size_t bytes, std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
    pace_every_ms_ = static_cast<int>(every.count());
    pace_bytes_ = bytes;
  }

  // A USB listing entry for this device.
  platform::SerialPortInfo usb_port(std::uint16_t vendor_id = 0xF0F0, std::uint16_t product_id = 0x0043,
                                    std::optional<std::string> product = std::nullopt) const;

 private:
  void run();
  FakeDeviceScript script_;
  int master_ = -1;
  int slave_ = -1;  // kept open so that the terminal outlives the program's opens
  std::string path_;
  mutable std::mutex mutex_;
  std::string received_;
  int identifies_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> vanish_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<std::size_t> pace_bytes_{0};
  std::atomic<int> pace_every_ms_{0};
  std::thread thread_;
};

// Another program's hold on a device: an exclusive lock on a descriptor of its own.
class ForeignLock {
 public:
  explicit ForeignLock(const std::string& path);
  ~ForeignLock();
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;
  bool locked = false;

 private:
  int fd_ = -1;
};

// Makes the program's port listing answer `ports` for as long as it lives.
class FakePortListing {
 public:
  explicit FakePortListing(std::vector<platform::SerialPortInfo> ports);
  // A listing that fails with this text.
  explicit FakePortListing(std::string error);
  ~FakePortListing();
  FakePortListing(const FakePortListing&) = delete;
  FakePortListing& operator=(const FakePortListing&) = delete;
  void set(std::vector<platform::SerialPortInfo> ports);

 private:
  struct State {
    std::mutex mutex;
    platform::SerialPortListing listing;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  void install();
};

}  // namespace testing_support
