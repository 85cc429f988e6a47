/*
 * Lists tty devices through udev and drives an open port through a non-blocking descriptor: reads
 * and writes wait in poll, a flush sleeps in short steps, and the port's time-out bounds these
 * waits. Opening takes the lock, then exclusive mode, then sets the line; the destructor gives
 * both up. Writing and flushing share the failed_ flag, which decides whether the close drops
 * unsent bytes. Errors come back as values whose kind tells a time-out from the rest.
 */
#include "platform/serial_port.hpp"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/os_error.hpp"

namespace platform {
namespace {

std::mutex LISTER_MUTEX;
std::function<SerialPortListing()> LISTER;
std::mutex QUEUE_READER_MUTEX;
std::function<int(int)> QUEUE_READER;

// Copies the hook under the mutex and calls it after the release, so a slow reader holds up nobody
// and one that replaces itself does not deadlock. The result is -1 with errno set on failure,
// which drain() relies on.
int output_queued(int fd) {
  std::function<int(int)> reader;
  {
    std::lock_guard lock(QUEUE_READER_MUTEX);
    reader = QUEUE_READER;
  }
  if (reader) return reader(fd);
  int queued = 0;
  return ::ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

SerialError os_failure(int errno_value) { return {SerialError::Kind::Other, os_error_text(errno_value)}; }
SerialError timed_out() { return {SerialError::Kind::TimedOut, std::string(SERIAL_TIMED_OUT)}; }

std::optional<std::string> sysattr(udev_device* dev, const char* name) {
  const char* v = udev_device_get_sysattr_value(dev, name);
  if (!v) return std::nullopt;
  std::string s(v);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Gives 0 for a missing or empty attribute, for trailing characters that are not hex and for
// values above 0xFFFF: "00ff" gives 255, while "00fx" and "12345" give 0.
std::uint16_t hex16(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text->c_str(), &end, 16);
  return *end == '\0' && v <= 0xFFFF ? static_cast<std::uint16_t>(v) : 0;
}

bool has_ancestor_in(udev_device* dev, const char* subsystem) {
  return udev_device_get_parent_with_subsystem_devtype(dev, subsystem, nullptr) != nullptr;
}

// USB is tested first because a USB adapter often sits behind a PCI host controller and then has a
// pci ancestor too; the other order would list it as Pci. With no match the kind stays Unknown.
SerialPortInfo describe_port(udev_device* dev, const char* devnode) {
  SerialPortInfo info{.path = devnode};
  // The parents belong to dev and are released with it.
  if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device")) {
    info.kind = SerialPortKind::Usb;
    info.usb = UsbIdentity{
        .vendor_id = hex16(sysattr(usb, "idVendor")),
        .product_id = hex16(sysattr(usb, "idProduct")),
        .serial_number = sysattr(usb, "serial"),
        .manufacturer = sysattr(usb, "manufacturer"),
        .product = sysattr(usb, "product"),
    };
  } else if (has_ancestor_in(dev, "pci")) {
    info.kind = SerialPortKind::Pci;
  } else if (has_ancestor_in(dev, "bluetooth")) {
    info.kind = SerialPortKind::Bluetooth;
  }
  return info;
}

std::optional<speed_t> speed_of(unsigned baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return std::nullopt;
  }
}

// Fits a time-out to poll's int argument. A negative one becomes 0, a single look without waiting,
// because poll takes a negative number as "wait for ever".
int poll_ms(std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  return ms < 0 ? 0 : ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

}  // namespace

SerialPortListing list_serial_ports() {
  SerialPortListing out;
  udev* context = udev_new();
  if (!context) {
    out.error = "could not create a udev context: " + os_error_text(errno ? errno : ENOMEM);
    return out;
  }
  udev_enumerate* enumerate = udev_enumerate_new(context);
  // The udev calls return a negative errno value; giving a failed allocation the same form lets
  // one test of rc cover all three steps.
  int rc = enumerate ? udev_enumerate_add_match_subsystem(enumerate, "tty") : -ENOMEM;
  if (rc >= 0) rc = udev_enumerate_scan_devices(enumerate);
  if (rc < 0) {
    out.error = os_error_text(-rc);
  } else {
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
      udev_device* dev = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
      // A device unplugged since the scan can no longer be opened; it is skipped and the listing
      // goes on.
      if (!dev) continue;
      // Virtual terminals and pseudo terminals have no parent device.
      const char* devnode = udev_device_get_devnode(dev);
      if (devnode && udev_device_get_parent(dev)) out.ports.push_back(describe_port(dev, devnode));
      udev_device_unref(dev);
    }
  }
  if (enumerate) udev_enumerate_unref(enumerate);
  udev_unref(context);
  return out;
}

// An empty LISTER, as at start or after a reset with nullptr, selects the real listing. The copy
// is called outside the mutex, so a long listing does not block set_serial_port_lister.
SerialPortListing available_serial_ports() {
  std::function<SerialPortListing()> lister;
  {
    std::lock_guard lock(LISTER_MUTEX);
    lister = LISTER;
  }
  return lister ? lister() : list_serial_ports();
}

void set_serial_port_lister(std::function<SerialPortListing()> lister) {
  std::lock_guard lock(LISTER_MUTEX);
  LISTER = std::move(lister);
}

void set_output_queue_reader(std::function<int(int fd)> reader) {
  std::lock_guard lock(QUEUE_READER_MUTEX);
  QUEUE_READER = std::move(reader);
}

SerialPort::Opened SerialPort::open(const std::string& path, unsigned baud, std::chrono::milliseconds timeout) {
  Opened out;
  auto speed = speed_of(baud);
  // A path with a NUL would name only its part before the NUL.
  if (!speed || path.find('\0') != std::string::npos) {
    out.error = os_failure(EINVAL);
    return out;
  }
  // Non-blocking, so that neither the open (carrier detect) nor any later
  // read or write waits past the time-out; never our controlling terminal.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.error = os_failure(errno);
    return out;
  }
  // No SerialPort owns fd yet, so each refusal from here on must close it. The caller builds the
  // error first, before ioctl and close can change errno. `exclusive` says that TIOCEXCL was
  // already set and has to be taken back.
  auto fail = [&out, fd](SerialError error, bool exclusive) {
    if (exclusive) ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    out.error = std::move(error);
    return std::move(out);
  };
  termios tio{};
  // Anything but a terminal is refused before it is touched further.
  if (::tcgetattr(fd, &tio) != 0) return fail(os_failure(errno), false);
  // The lock first: a port that another program holds keeps its terminal
  // flags as that program set them.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    return fail(e == EWOULDBLOCK ? SerialError{SerialError::Kind::Other, std::string(SERIAL_LOCKED)} : os_failure(e),
                false);
  }
  // The flock stops only programs that ask for it too; exclusive mode makes the kernel refuse
  // further opens by unprivileged processes.
  if (::ioctl(fd, TIOCEXCL) != 0) return fail(os_failure(errno), false);
  ::cfmakeraw(&tio);
  // cfmakeraw leaves the stop bits and hardware flow control as it found them, so settings of an
  // earlier user would otherwise survive.
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With both at zero a read returns at once with whatever has arrived; the waiting is left to
  // poll in read().
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0 || ::tcsetattr(fd, TCSANOW, &tio) != 0)
    return fail(os_failure(errno), true);
  out.port.reset(new SerialPort(fd, baud, timeout));
  return out;
}

SerialPort::~SerialPort() {
  // After a failed write or flush, bytes the device has not taken are dropped,
  // so the close does not wait for a device that stopped reading. Otherwise
  // nothing is dropped: a drained port may still have bytes on their way.
  if (failed_) ::tcflush(fd_, TCOFLUSH);
  ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);  // also releases the lock
}

// Success does not clear failed_, since bytes of an earlier failed write may still be queued; that
// is left to flush().
std::optional<SerialError> SerialPort::write_all(std::string_view bytes) {
  auto error = write_bytes(bytes);
  if (error) failed_ = true;
  return error;
}

// Polls only when the device takes nothing. Each poll gets the full time-out again, so a slow
// device that keeps taking bytes can make the whole call last much longer than timeout_.
std::optional<SerialError> SerialPort::write_bytes(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return os_failure(errno);
    pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
    int r = ::poll(&p, 1, poll_ms(timeout_));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return os_failure(errno);
    if (r == 0) return timed_out();
    if (!(p.revents & POLLOUT)) {
      // Hung up or failed: one more write tells why.
      n = ::write(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      // A write of zero bytes sets no errno, and EAGAIN would not explain a port that poll
      // reported as failed, so both become EIO.
      return os_failure(n < 0 && errno != EAGAIN ? errno : EIO);
    }
  }
  return std::nullopt;
}

std::optional<SerialError> SerialPort::flush() {
  auto error = drain();
  failed_ = error.has_value();  // without an error everything has left
  return error;
}

// Two limits apply: stall_end moves on when the queue shrinks, while limit is fixed at the first
// non-empty reading. At 9600 baud a byte takes 1,041,666 ns, so 960 queued bytes and a time-out of
// 1 s give a limit of about 3 s. baud_ is never zero here, because open() admits only the rates in
// speed_of.
std::optional<SerialError> SerialPort::drain() {
  using namespace std::chrono;
  // Ten bits a byte on the line: start, eight data bits, stop.
  const auto byte_time = nanoseconds(10'000'000'000LL / baud_);
  auto now = steady_clock::now();
  std::optional<steady_clock::time_point> limit;
  auto stall_end = now + timeout_;
  int last = -1;
  for (;;) {
    int queued = output_queued(fd_);
    if (queued < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (queued == 0) return std::nullopt;
    now = steady_clock::now();
    if (!limit) limit = now + timeout_ + 2 * queued * byte_time;
    // The -1 makes the first reading count as progress; a queue that stays equal or grows leaves
    // stall_end where it is.
    if (last < 0 || queued < last) {
      last = queued;
      stall_end = now + timeout_;
    }
    if (now >= stall_end || now >= *limit) return timed_out();
    // About as long as the queue needs at the line's speed, looked at again
    // at least every 5 ms.
    auto pause = std::clamp<nanoseconds>(queued * byte_time, microseconds(100), milliseconds(5));
    std::this_thread::sleep_for(std::min<nanoseconds>(pause, std::min(stall_end, *limit) - now));
  }
}

void SerialPort::discard_output() { ::tcflush(fd_, TCOFLUSH); }

// The deadline is fixed once, so signals and empty wake-ups do not extend the wait. Even a zero
// time-out polls once and returns data that is already there.
SerialRead SerialPort::read(char* buffer, std::size_t size) {
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    int r = ::poll(&p, 1, poll_ms(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {.error = os_failure(errno)};
    if (r == 0) return {.error = timed_out()};
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return {.count = static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {.error = os_failure(errno)};
    // When poll keeps reporting the port ready but read finds nothing, poll never returns 0; this
    // test is what ends the loop then.
    if (std::chrono::steady_clock::now() >= deadline) return {.error = timed_out()};
  }
}

// Only stores the value, which the next wait picks up; the device is not involved, so no error can
// arise.
std::optional<SerialError> SerialPort::set_timeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  return std::nullopt;
}

}  // namespace platform
