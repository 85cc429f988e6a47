#pragma once
// Serial ports: the listing with each port's USB identity (libudev), and an
// open port (termios, raw 8N1 without flow control, exclusive use). Every call
// here may block; callers run them on the blocking pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class SerialPortKind { Usb, Pci, Bluetooth, Unknown };

struct UsbIdentity {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
};

struct SerialPortInfo {
  std::string path{};  // the device node, "/dev/ttyUSB0"
  SerialPortKind kind = SerialPortKind::Unknown;
  std::optional<UsbIdentity> usb{};  // set for USB ports only
};

struct SerialPortListing {
  std::vector<SerialPortInfo> ports;
  std::optional<std::string> error;  // the listing failed; ports is then empty
};

// The serial ports that the system knows, from sysfs through libudev; works
// without the udev database (the USB identity is read from the usb_device
// parent's attributes).
SerialPortListing list_serial_ports();
// The listing the program uses: list_serial_ports, or the test's replacement.
SerialPortListing available_serial_ports();
// Test seam: replaces the listing (nullptr restores the real one).
void set_serial_port_lister(std::function<SerialPortListing()> lister);

struct SerialError {
  enum class Kind { TimedOut, Other };
  Kind kind = Kind::Other;
  std::string text;
  bool timed_out() const { return kind == Kind::TimedOut; }
};

// The text of a wait that ended without the port being ready.
inline constexpr std::string_view SERIAL_TIMED_OUT = "Operation timed out";
// The text of an open refused because another program holds the device's lock.
inline constexpr std::string_view SERIAL_LOCKED = "Unable to acquire exclusive lock on serial port";

// Test seam: replaces the reading of a port's output queue (the number of
// bytes written but not yet sent, or -1 with errno set); nullptr restores it.
void set_output_queue_reader(std::function<int(int fd)> reader);

struct SerialRead {
  std::size_t count = 0;
  std::optional<SerialError> error{};
};

// An open serial port, used from one thread at a time. Closing it (the
// destructor) gives up exclusive use.
class SerialPort {
 public:
  struct Opened {
    std::unique_ptr<SerialPort> port;
    SerialError error;  // when port is null
  };
  // Opens a terminal device at `baud`, 8 data bits, no parity, one stop bit,
  // raw, no flow control, leaving the modem lines as the system sets them on
  // open. Refused when another program holds the device (its exclusive lock,
  // or, for a process without privileges, the terminal's exclusive mode).
  static Opened open(const std::string& path, unsigned baud, std::chrono::milliseconds timeout);

  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Writes every byte, waiting at most the time-out each time the device
  // stops taking bytes.
  std::optional<SerialError> write_all(std::string_view bytes);
  // Waits until everything written has left the port: the output queue is
  // watched until it is empty. Gives up (an error of the time-out kind) when
  // the queue has not shrunk for the time-out, or when it has taken twice as
  // long as the line's speed needs for the bytes that were queued, plus the
  // time-out.
  std::optional<SerialError> flush();
  // Drops whatever is written but not yet sent.
  void discard_output();
  // Reads up to `size` bytes, waiting at most the time-out for the first;
  // a wait without data is an error of the time-out kind. 0 bytes means the
  // device has hung up.
  SerialRead read(char* buffer, std::size_t size);
  std::optional<SerialError> set_timeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  SerialPort(int fd, unsigned baud, std::chrono::milliseconds timeout) : fd_(fd), baud_(baud), timeout_(timeout) {}
  std::optional<SerialError> write_bytes(std::string_view bytes);
  std::optional<SerialError> drain();
  int fd_;
  unsigned baud_;
  std::chrono::milliseconds timeout_;
  bool failed_ = false;  // a write or flush failed since the last flush that worked
};

}  // namespace platform
