// The serial port layer against fake devices on pseudo terminals, and the
// rules that read a device's identify answer.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "platform/serial_port.hpp"
#include "proxy_tcode_output/connection.hpp"
#include "proxy_tcode_output/identify.hpp"
#include "support/fake_serial.hpp"

using namespace testing_support;
using platform::SerialPort;
using namespace std::literals;

namespace {

// Uses a short time-out so that tests which wait for it to run out stay quick. The result carries
// a port on success and an error text otherwise.
SerialPort::Opened open_port(const std::string& path, std::chrono::milliseconds timeout = 200ms) {
  return SerialPort::open(path, 115200, timeout);
}

}  // namespace

TEST(SerialPort, WritesReadsAndTellsTimeOutsApart) {
  FakeSerialDevice device({.reply = "TCode v0.3\r\n"});
  auto opened = open_port(device.path());
  ASSERT_TRUE(opened.port) << opened.error.text;
  auto& port = *opened.port;

  char buf[64];
  // Nothing has been written yet, so the device has sent no reply and the read runs into its 200
  // ms time-out.
  auto idle = port.read(buf, sizeof buf);
  ASSERT_TRUE(idle.error);
  EXPECT_TRUE(idle.error->timed_out());
  EXPECT_EQ(idle.error->text, "Operation timed out");

  // write_all() and flush() return an optional error, so false means success.
  EXPECT_FALSE(port.write_all("D0\n"));
  EXPECT_FALSE(port.flush());
  std::string got;
  // One read may return just a part of the reply. The pieces are joined until all 12 bytes are
  // there, 10 of text and 2 for CR LF; an error on the way ends the test instead of looping on.
  while (got.size() < 12) {
    auto r = port.read(buf, sizeof buf);
    ASSERT_FALSE(r.error) << r.error->text;
    got.append(buf, r.count);
  }
  EXPECT_EQ(got, "TCode v0.3\r\n");  // raw: no line-ending translation
  EXPECT_EQ(device.received(), "D0\n");

  // A device that has gone is an error of another kind.
  device.vanish();
  auto gone = port.write_all("L0500\n");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->timed_out());
  EXPECT_EQ(gone->text, "Input/output error (os error 5)");
}

TEST(SerialPort, WriteToAStalledDeviceTimesOut) {
  FakeSerialDevice device;
  device.set_stalled(true);
  auto opened = open_port(device.path(), 50ms);
  ASSERT_TRUE(opened.port);
  // 1 MiB is far more than a terminal buffers, so with a device that doesn't read, the write can't
  // finish and has to give up after its time-out.
  auto error = opened.port->write_all(std::string(1 << 20, 'x'));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->timed_out());
  ASSERT_FALSE(opened.port->set_timeout(20ms));
  EXPECT_EQ(opened.port->timeout(), 20ms);
}

TEST(SerialPort, FlushWaitsForTheQueueWithinItsTimeOut) {
  FakeSerialDevice device;
  auto opened = open_port(device.path(), 30ms);
  ASSERT_TRUE(opened.port);
  auto& port = *opened.port;
  // Plays the system's count of bytes still waiting to be sent. A negative entry also sets errno,
  // as a failing system call would.
  struct Reader {
    std::vector<int> counts;  // what the queue holds, one reading after another; the last one stays
    std::size_t next = 0;
    int operator()(int) {
      // The index stops at the last entry, so {64} reports 64 for as long as flush() asks. The
      // list must hold at least one entry, because size() - 1 would wrap round on an empty one.
      int n = counts[std::min(next, counts.size() - 1)];
      ++next;
      if (n < 0) errno = EIO;
      return n;
    }
  };
  struct Case {
    std::vector<int> counts;
    std::optional<std::string> error;
  };
  for (const auto& c : std::vector<Case>{
           {{0}, std::nullopt},
           {{3000, 2000, 1000, 10, 0}, std::nullopt},  // shrinking: waited for
           {{64}, std::string(platform::SERIAL_TIMED_OUT)},  // stuck: given up after the time-out
           {{-1}, "Input/output error (os error 5)"},
       }) {
    // Shared with the lambda so that the position moves on from call to call, even when the
    // function object is copied.
    auto reader = std::make_shared<Reader>(Reader{c.counts});
    platform::set_output_queue_reader([reader](int fd) { return (*reader)(fd); });
    auto error = port.flush();
    // Taken out right after the flush: the hook isn't tied to this port and would answer for later
    // flushes too.
    platform::set_output_queue_reader(nullptr);
    EXPECT_EQ(error ? std::optional(error->text) : std::nullopt, c.error) << c.counts.front();
    if (c.error == platform::SERIAL_TIMED_OUT) EXPECT_TRUE(error->timed_out());
  }
  // A queue that shrinks too slowly for the line's speed is given up too: 100
  // bytes take under 9 ms at 115200 baud, so 30 ms plus twice that ends it.
  auto slow = std::make_shared<int>(100);
  // Drops by one per call but stops at 1, never 0. Progress alone must therefore not be enough to
  // keep flush() waiting.
  platform::set_output_queue_reader([slow](int) { return *slow > 1 ? --*slow : 1; });
  auto error = port.flush();
  platform::set_output_queue_reader(nullptr);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->timed_out());
}

TEST(SerialPort, ExclusiveUse) {
  FakeSerialDevice device;
  {
    auto first = open_port(device.path());
    ASSERT_TRUE(first.port) << first.error.text;
    auto second = open_port(device.path());
    EXPECT_FALSE(second.port);
    // Without privileges the terminal's exclusive mode refuses the open itself;
    // a privileged process gets past it and meets the lock.
    if (::geteuid() == 0) EXPECT_EQ(second.error.text, platform::SERIAL_LOCKED);
    // Tries to take the lock from outside the port layer, which has to fail while first is still
    // open.
    ForeignLock other(device.path());
    EXPECT_FALSE(other.locked);
  }
  // Closed: free for everyone again.
  {
    ForeignLock other(device.path());
    EXPECT_TRUE(other.locked);
    // The other way round: a lock that somebody else holds makes open() refuse with its own error
    // text.
    auto refused = open_port(device.path());
    EXPECT_FALSE(refused.port);
    EXPECT_EQ(refused.error.text, platform::SERIAL_LOCKED);
  }
  EXPECT_TRUE(open_port(device.path()).port);
}

TEST(SerialPort, RefusesWhatIsNotATerminal) {
  // The process id in the name keeps test runs at the same time from sharing the file.
  auto file = std::filesystem::temp_directory_path() / ("qh-serial-" + std::to_string(::getpid()));
  { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_TRUE(f); std::fputs("keep", f); std::fclose(f); }
  struct Case {
    std::string path;
    std::string error;
  };
  // Each refusal carries the system's text and number. The last path has a NUL inside, hence the
  // explicit length of 7; handed on as a C string it would end at /tmp and give the directory
  // error instead.
  for (const auto& c : std::vector<Case>{
           {file.string(), "Inappropriate ioctl for device (os error 25)"},
           {"/dev/null", "Inappropriate ioctl for device (os error 25)"},
           {"/nonexistent/ttyUSB9", "No such file or directory (os error 2)"},
           {"/tmp", "Is a directory (os error 21)"},
           {std::string("/tmp\0/x", 7), "Invalid argument (os error 22)"},
       }) {
    auto opened = open_port(c.path);
    EXPECT_FALSE(opened.port) << c.path;
    EXPECT_EQ(opened.error.text, c.error) << c.path;
  }
  // The 4 bytes of "keep" are still there, so the refused open didn't truncate the file either.
  EXPECT_EQ(std::filesystem::file_size(file), 4u);  // opened, never written
  std::filesystem::remove(file);
}

TEST(SerialPort, ListingReadsTheSystemAndCanBeReplaced) {
  // The listing only reads sysfs; it opens no port. It works without the udev database.
  auto real = platform::list_serial_ports();
  EXPECT_FALSE(real.error) << *real.error;
  // On a machine without serial ports this loop has nothing to check and the test still passes.
  for (const auto& p : real.ports) {
    EXPECT_TRUE(p.path.starts_with("/dev/")) << p.path;
    EXPECT_EQ(p.usb.has_value(), p.kind == platform::SerialPortKind::Usb) << p.path;
  }
  {
    // The replacement lasts as long as this object; after the block the real listing is back.
    FakePortListing fake(std::string("no sysfs"));
    EXPECT_EQ(platform::available_serial_ports().error, "no sysfs");
  }
  EXPECT_EQ(platform::available_serial_ports().ports.size(), real.ports.size());
}

TEST(IdentifyAnswer, IdentifyLine) {
  struct Case {
    std::string text;
    std::size_t min_length;
    std::string line;
  };
  // Lines end at a line feed and are trimmed, and the first with at least min_length bytes is
  // taken. Leading capital Ds are removed after that choice: DDSR6 v1 gives SR6 v1, and DDDD gives
  // an empty line rather than passing the turn to TCode. With no line long enough the result is
  // empty.
  std::vector<Case> cases = {
      {"TCode v0.3\r\nready\r\n", 1, "TCode v0.3"},
      {"\r\n \t\nDDSR6 v1\n", 1, "SR6 v1"},
      {"DD  SR6", 1, "  SR6"},  // blanks after the removed letters stay
      {"DDDD\r\nTCode\n", 1, ""},
      {"dTCode", 1, "dTCode"},
      {"x\n OSR2 v5 \nmore", 2, "OSR2 v5"},
      {"x\n OSR2 v5 \nmore", 1, "x"},
      {"a\r\r\nb", 1, "a"},
      {"\xC2\xA0\xE3\x80\x80TCode\xE2\x80\xA8\n", 1, "TCode"},  // Unicode spaces trimmed
      {"last line without a line feed", 1, "last line without a line feed"},
      {"", 1, ""},
      {"\n\n", 2, ""},
      {"\xEF\xBF\xBD", 2, "\xEF\xBF\xBD"},  // a replacement character is 3 bytes
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxy_tcode_output::identify_line(c.text, c.min_length), c.line) << c.text << " / " << c.min_length;
}

TEST(IdentifyAnswer, MarkersAndAxes) {
  using proxy_tcode_output::has_identify_marker;
  // A marker counts anywhere in the text and in either case, even right behind a replacement
  // character.
  for (const char* yes : {"T-CODE", "tcode v0.3", "OSR2", "my sr6", "SSR1", "TVibe", "\xEF\xBF\xBDtcode"})
    EXPECT_TRUE(has_identify_marker(yes)) << yes;
  // A marker has to be complete and unbroken: "os r" has a gap and "tvib" lacks its last letter.
  for (const char* no : {"", "T code", "hello", "os r", "tvib", "\xE2\x84\xAA"}) EXPECT_FALSE(has_identify_marker(no)) << no;

  using Axes = std::vector<std::string>;
  const Axes sr6 = {"L0", "L1", "L2", "R0", "R1", "R2", "V0"};
  struct Case {
    std::string text;
    Axes axes;
  };
  // Case and a hyphen before the digit don't matter. SR6 wins wherever it stands in the text, so
  // "OSR2 with SR6" gives all seven axes. Text without a known device name, or none at all, falls
  // back to L0 and V0.
  for (const auto& c : std::vector<Case>{{"SR6", sr6},
                                         {"ssr-6", sr6},
                                         {"OSR2 with SR6", sr6},  // the first row wins
                                         {"OSR-2", {"L0", "R0", "V0"}},
                                         {"osr2", {"L0", "R0", "V0"}},
                                         {"SSR1", {"L0", "V0"}},
                                         {"TVibe v2", {"V0"}},
                                         {"TCode v0.3", {"L0", "V0"}},
                                         {"", {"L0", "V0"}}})
    EXPECT_EQ(proxy_tcode_output::parse_axes(c.text), c.axes) << c.text;
}

TEST(IdentifyAnswer, RefusalOfANonTCodeReply) {
  using proxy_tcode_output::not_tcode_error;
  // Nothing is left after trimming, Unicode spaces included, so the message says the board was
  // silent instead of quoting an empty reply.
  EXPECT_EQ(not_tcode_error(" \r\n\t\xE3\x80\x80"),
            "opened the port but the board sent nothing back to the T-Code identify");
  // The quoted reply is cut to 80 characters, with no sign that 20 more followed.
  EXPECT_EQ(not_tcode_error(std::string(100, 'a')),
            "opened the port but the reply was not T-Code: \"" + std::string(80, 'a') + "\"");
  // Characters, not bytes, and shown with escapes.
  std::string umlauts;
  for (int i = 0; i < 90; ++i) umlauts += "\xC3\xBC";
  // Each letter takes 2 bytes, so 80 characters are the first 160 bytes; a cut by bytes would have
  // kept 40 letters.
  EXPECT_EQ(not_tcode_error(umlauts), "opened the port but the reply was not T-Code: \"" + umlauts.substr(0, 160) + "\"");
  // The s suffix keeps the NUL and what follows it, where a plain literal would end. The outer
  // blanks go first, then the rest is escaped.
  EXPECT_EQ(not_tcode_error("  ok\r\n\"x\"\\\t\x01\0y  "s),
            "opened the port but the reply was not T-Code: \"ok\\r\\n\\\"x\\\"\\\\\\t\\u{1}\\0y\"");
}

TEST(SerialRequests, ReadersAndCommandLines) {
  using namespace proxy_tcode_output;
  // A line feed is added unless the command already ends in one. One in the middle doesn't count,
  // and a trailing CR is kept and completed to CR LF.
  for (auto [command, sent] : std::vector<std::pair<std::string, std::string>>{
           {"L0500", "L0500\n"}, {"", "\n"}, {"V0\n", "V0\n"}, {"V0\r", "V0\r\n"}, {"A\nB", "A\nB\n"}})
    EXPECT_EQ(command_line(command), sent) << command;

  // %2F is decoded to a slash and the plus to a space; the parameters token and other are ignored.
  auto write = read_write_query(std::string("token=t&deviceId=%2Fdev%2FttyUSB0&cmd=L0500+V000&other=1"));
  ASSERT_TRUE(write.value) << write.error;
  EXPECT_EQ(write.value->device_id, "/dev/ttyUSB0");
  EXPECT_EQ(write.value->command, "L0500 V000");
  struct Refused {
    std::optional<std::string> query;
    std::string error;
  };
  // Without a query both fields are missing, and deviceId is the one reported. A repeated field is
  // an error; neither value wins.
  for (const auto& c : std::vector<Refused>{{std::nullopt, "missing field `deviceId`"},
                                            {"deviceId=a", "missing field `cmd`"},
                                            {"cmd=x&deviceId=a&deviceId=b", "duplicate field `deviceId`"}})
    EXPECT_EQ(read_write_query(c.query).error, c.error) << c.query.value_or("(none)");
  EXPECT_EQ(read_ports_query(std::string("fresh=1&fresh=1")).error, "duplicate field `fresh`");

  // Just the exact values 1 and true ask for a fresh listing. Other spellings, an empty value and
  // a bare name mean no and are not errors.
  for (auto [query, fresh] : std::vector<std::pair<std::string, bool>>{
           {"fresh=1", true}, {"fresh=true", true}, {"token=x&fresh=true", true}, {"fresh=TRUE", false},
           {"fresh=yes", false}, {"fresh=", false}, {"fresh", false}, {"", false}})
    EXPECT_EQ(fresh_requested(*read_ports_query(query).value), fresh) << query;

  // Array elements are taken by position, so the second one becomes the command.
  auto body = read_write_body(nlohmann::json::array({"/dev/x", "V0"}));
  ASSERT_TRUE(body.value);  // a record may also come as an array
  EXPECT_EQ(body.value->command, "V0");
  EXPECT_EQ(read_connect_body(nlohmann::json::object()).error, "missing field `port`");
  EXPECT_TRUE(read_connect_body({{"port", 5}}).error.starts_with("port: invalid type:"));
}
