// The serial TCode routes over real HTTP with the pairing token, against fake
// devices on pseudo terminals that the port listing shows as USB ports.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "platform/clock.hpp"
#include "platform/serial_port.hpp"
#include "proxy_tcode_output/identify.hpp"
#include "proxy_tcode_output/registry.hpp"
#include "proxy_tcode_output/scan.hpp"
#include "support/bridge_fixture.hpp"
#include "support/fake_serial.hpp"
#include "support/http_client.hpp"

using namespace testing_support;
using namespace std::literals;
using nlohmann::json;
namespace out = proxy_tcode_output;

namespace {

// Rows expected for a board whose reply names SR6. The other replies used here give shorter lists:
// one with OSR2 gives L0, R0 and V0, while "TCode v0.3" and "TCode SSR1" give just L0 and V0.
const std::vector<std::string> SR6_AXES = {"L0", "L1", "L2", "R0", "R1", "R2", "V0"};
const std::vector<std::string> NO_AXES;

// Builds the row that a scan should report for one port. At most one of the three booleans can be
// true, because all are compared with the same flag; without a flag all are false, which is the
// row of an identified or connected board. A misspelt flag also gives all false.
json entry(const std::string& port, const std::string& name, const std::string& info,
           const std::vector<std::string>& axes, const std::string& flag = "") {
  return {{"axes", axes},
          {"blocked", flag == "blocked"},
          {"info", info},
          {"name", name},
          {"needs_firmware", flag == "needs_firmware"},
          {"port", port},
          {"unidentified", flag == "unidentified"}};
}

json unidentified(const std::string& port, const std::string& name) {
  return entry(port, name, "opened, no T-Code identify response", NO_AXES, "unidentified");
}

// Looks in the registry itself rather than asking over HTTP, so it takes the registry's mutex: the
// server's threads change the same map. The key is the port path, which the routes also use as the
// deviceId.
bool is_open(const std::string& path) {
  auto& open = out::OPEN_PORTS();
  std::lock_guard lock(open.mutex);
  return open.ports.count(path) != 0;
}

// The log line of a failed write, without its tag.
std::string write_error(const std::string& id, const std::string& error, bool dropping) {
  // The id goes in as it is, without escaping, so a test whose id holds special characters has to
  // spell out its log line by hand.
  return "write error on \"" + id + "\": " + error + " (dropping port: " + (dropping ? "true" : "false") + ")";
}

// Escapes slashes and nothing else, which is enough for a path such as /dev/pts/3 placed in a
// query string.
std::string escape_path(const std::string& path) { return std::regex_replace(path, std::regex("/"), "%2F"); }

// Fixture for tests that share process-wide state with the server: the registry of open ports, the
// scan cache, the identify timings and the clocks. Each test may change any of them, so TearDown
// puts all of them back.
class SerialRoutes : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // Short identify windows keep silent devices quick; tests that need the real ones set them.
    out::set_identify_timings({.probe_window = 200ms, .identify_window = 500ms, .deep_probe_budget = 6s});
    // Starts the log window here, so that lines written during set-up do not show up in the first
    // serial_log().
    mark();
  }
  void TearDown() override {
    {
      // The inner block gives the registry's mutex back before the rest of the teardown runs.
      auto& open = out::OPEN_PORTS();
      std::lock_guard lock(open.mutex);
      // Some tests end with ports still connected. Pseudo terminal paths are reused, so an entry
      // left here could make a later connect to the same path answer from the registry without
      // asking its new device.
      open.ports.clear();
    }
    out::clear_probe_cache();
    // An empty set of timings brings back the defaults, which is also how a test asks for the real
    // windows.
    out::set_identify_timings({});
    platform::reset_clocks();
    BridgeTest::TearDown();
  }

  HttpResponse get(const std::string& target) { return http_call(port(), "GET", target, {bearer()}); }
  HttpResponse post(const std::string& path, const json& body) {
    return http_call(port(), "POST", path, {bearer(), {"content-type", "application/json"}}, body.dump());
  }
  // The query includes its question mark. The checks are EXPECTs, so a wrong status is reported
  // and the body is still parsed; a body that is not JSON then throws out of the test.
  json ports(const std::string& query = "") {
    auto res = get("/tcode/ports" + query);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("content-type").value_or(""), "application/json");
    return json::parse(res.body);
  }
  HttpResponse connect(const std::string& path) { return post("/tcode/connect", {{"port", path}}); }
  HttpResponse write(const std::string& id, const std::string& command) {
    return post("/tcode/write", {{"deviceId", id}, {"command", command}});
  }
  // The serial output's log lines since the last mark, without their tag.
  std::vector<std::string> serial_log() {
    // Reading consumes: the mark moves on at the end, so a second call returns just what was
    // logged after the first. The tag "[tcode-out] " is 12 characters long, hence the substr. Code
    // that wants to look at the log without using it up has to call messages_since() instead.
    std::vector<std::string> lines;
    for (auto& m : messages_since())
      if (m.starts_with("[tcode-out] ")) lines.push_back(m.substr(12));
    mark();
    return lines;
  }
};

}  // namespace

TEST_F(SerialRoutes, ScanSortsEveryKindOfPort) {
  // The replies cover how a name is found: "DDTCode OSR2 v1" must lose the stray characters before
  // TCode, and the "ready" line after it is ignored. Devices without a reply stay silent.
  FakeSerialDevice widget, tcode({.reply = "DDTCode OSR2 v1\r\nready\r\n"}), cp2102, hidden({.reply = "TCode"}),
      locked, cp2102_flashed({.reply = "TCode SSR1\n"});
  // Holds the exclusive lock for the whole test, so the scan's own attempt to open this port has
  // to fail. The ASSERT makes sure that the lock was really taken, as the blocked row would
  // otherwise prove nothing.
  ForeignLock other_program(locked.path());
  ASSERT_TRUE(other_program.locked);
  const std::string missing = "/dev/pts/qh-missing";
  auto hidden_port = hidden.usb_port();
  hidden_port.kind = platform::SerialPortKind::Unknown;
  hidden_port.usb.reset();
  // Two entries share the USB id 0x10C4:0xEA60. The silent one must be flagged needs_firmware and
  // the answering one must not, so the id counts only when the identify fails. The missing path
  // has an empty USB identity, and its row falls back to the path as its name.
  FakePortListing listing({widget.usb_port(0x1234, 0x5678, "Widget"),
                           tcode.usb_port(0xF0F0, 0x0043, "Board A"),
                           cp2102.usb_port(0x10C4, 0xEA60, "CP2102 USB to UART"),
                           hidden_port,
                           locked.usb_port(0x1A86, 0x7523, "Locked Board"),
                           {.path = missing, .kind = platform::SerialPortKind::Usb, .usb = platform::UsbIdentity{}},
                           cp2102_flashed.usb_port(0x10C4, 0xEA60, "")});

  auto res = get("/tcode/ports");
  // Rows come in the order of the listing, and hidden_port has none. The comparison below is made
  // on the text, so it pins both the row order and the key order.
  json expected = {
      unidentified(widget.path(), "Widget"),
      entry(tcode.path(), "TCode OSR2 v1", "TCode OSR2 v1", {"L0", "R0", "V0"}),
      entry(cp2102.path(), "NimbleStroker Dev Kit (firmware needed)", "CP2102 detected, no T-Code response", NO_AXES,
            "needs_firmware"),
      entry(locked.path(), "Locked Board", "Unable to acquire exclusive lock on serial port", NO_AXES, "blocked"),
      entry(missing, missing, "No such file or directory (os error 2)", NO_AXES, "blocked"),
      entry(cp2102_flashed.path(), "TCode SSR1", "TCode SSR1", {"L0", "V0"}),
  };
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, expected.dump());  // keys in ascending order
  EXPECT_EQ(serial_log(), (std::vector<std::string>{
                              widget.path() + " opened but did not answer the T-Code identify",
                              R"(detected "TCode OSR2 v1" at )" + tcode.path(),
                              "CP2102 at " + cp2102.path() + " did not answer T-Code identify, flagging needs_firmware",
                              locked.path() + " could not be opened: Unable to acquire exclusive lock on serial port",
                              missing + " could not be opened: No such file or directory (os error 2)",
                              R"(detected "TCode SSR1" at )" + cp2102_flashed.path(),
                          }));
  // Exactly one "D0\n" each: two boards were identified in the first pass, so no second pass asked
  // the silent ones again. Taking the lock from outside works only if the scan has closed the
  // port.
  for (auto* d : {&widget, &tcode, &cp2102, &cp2102_flashed}) {
    EXPECT_EQ(d->received(), "D0\n") << d->path();
    EXPECT_TRUE(ForeignLock(d->path()).locked) << d->path() << " left open";
  }
  EXPECT_EQ(hidden.identify_count(), 0);  // not a USB port: never opened
}

TEST_F(SerialRoutes, SecondPassFindsABoardThatAnswersLate) {
  // The real windows are needed here because the board answers 700 ms after it is opened: too late
  // for the first pass, but within the time the second pass gives it.
  out::set_identify_timings({});
  // Restarts when opened: the first identify goes unanswered.
  FakeSerialDevice late({.reply = "x\n OSR2 v5 \n", .answer_after = 700ms}), silent;
  FakePortListing listing({late.usb_port(), silent.usb_port(0x1111, 0x2222, "Silent")});

  // The listing has the late board first, yet it is expected last: a board found by the second
  // pass is reported after the remaining rows of the first pass, and its own unidentified row is
  // gone.
  EXPECT_EQ(ports(), json({unidentified(silent.path(), "Silent"),
                           entry(late.path(), "OSR2 v5", "OSR2 v5", {"L0", "R0", "V0"})}));
  EXPECT_EQ(serial_log(), (std::vector<std::string>{
                              late.path() + " opened but did not answer the T-Code identify",
                              silent.path() + " opened but did not answer the T-Code identify",
                              "fast probe found nothing, deep-probing 2 port(s) for a board that resets on open",
                              R"(deep probe identified "OSR2 v5" at )" + late.path(),
                          }));
  EXPECT_GE(late.identify_count(), 2);  // asked again by the second pass
  EXPECT_EQ(silent.identify_count(), 1);  // the first identified port ends the pass
}

TEST_F(SerialRoutes, SecondPassStopsWhenItsBudgetIsSpent) {
  // The budget of 1 ms is far shorter than the 300 ms spent on one silent port, so it has run out
  // by the time the second candidate comes up.
  out::set_identify_timings({.probe_window = 200ms, .identify_window = 300ms, .deep_probe_budget = 1ms});
  FakeSerialDevice a, b, c;
  FakePortListing listing({a.usb_port(), b.usb_port(), c.usb_port()});
  EXPECT_EQ(ports(), json({unidentified(a.path(), a.path()), unidentified(b.path(), b.path()),
                           unidentified(c.path(), c.path())}));
  auto log = serial_log();
  // Three lines from the first pass, one per silent port, then the start and the early end of the
  // second pass. This has to be an ASSERT, since the next lines index into the vector.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[3], "fast probe found nothing, deep-probing 3 port(s) for a board that resets on open");
  EXPECT_EQ(log[4], "deep-probe pass budget spent, stopping early");
  EXPECT_GT(a.identify_count(), 1);  // the first candidate is always tried
  EXPECT_EQ(b.identify_count(), 1);
  EXPECT_EQ(c.identify_count(), 1);
}

TEST_F(SerialRoutes, EmptyAndFailedListings) {
  {
    FakePortListing none(std::vector<platform::SerialPortInfo>{});
    EXPECT_EQ(ports(), json::array());
    EXPECT_TRUE(serial_log().empty());  // the second pass had no candidate
  }
  {
    FakePortListing failing(std::string("sysfs is not mounted"));
    // Needs fresh=1, because the empty answer of the block above is still cached and the failing
    // lister would not be called.
    EXPECT_EQ(ports("?fresh=1"), json::array());
    EXPECT_EQ(serial_log(), std::vector<std::string>{"available_ports error: sysfs is not mounted"});
  }
  // A scan that fails inside answers [] and caches it; the gate is free again.
  platform::freeze_mono();
  platform::set_serial_port_lister([]() -> platform::SerialPortListing { throw std::runtime_error("broken"); });
  EXPECT_EQ(ports("?fresh=1"), json::array());
  FakeSerialDevice device({.reply = "TCode v0.3\n"});
  FakePortListing listing({device.usb_port()});
  // The listing now holds a board that answers, so an empty result can only come from the cache.
  // The fresh scan after it finds the board, which it could not do if the failed scan had kept the
  // gate.
  EXPECT_EQ(ports(), json::array());
  EXPECT_EQ(ports("?fresh=1").size(), 1u);
}

TEST_F(SerialRoutes, ScanResultIsReusedForUnderEightSeconds) {
  platform::freeze_mono();
  FakeSerialDevice device({.reply = "TCode v0.3\n"});
  FakePortListing listing({device.usb_port()});
  json one = {entry(device.path(), "TCode v0.3", "TCode v0.3", {"L0", "V0"})};

  EXPECT_EQ(ports(), one);
  EXPECT_EQ(device.identify_count(), 1);
  platform::advance_mono(7900ms);
  EXPECT_EQ(ports(), one);
  // Only the exact values "1" and "true" force a scan. Other spellings, a missing value and
  // unknown keys are accepted and ignored, so they get the cached answer and not an error.
  for (const char* keep : {"?fresh=TRUE", "?fresh=yes", "?fresh=", "?fresh", "?other=1"}) {
    EXPECT_EQ(ports(keep), one) << keep;
    EXPECT_EQ(device.identify_count(), 1) << keep;
  }
  EXPECT_EQ(ports("?fresh=1"), one);
  EXPECT_EQ(device.identify_count(), 2);
  EXPECT_EQ(ports("?fresh=true"), one);
  EXPECT_EQ(device.identify_count(), 3);
  // The age counts from the latest scan, including forced ones. Both fresh scans ran at 7.9 s on
  // the frozen clock, so 7999 ms later their result is still used, and one more millisecond makes
  // it 8000 and expires it.
  platform::advance_mono(7999ms);
  ports();
  EXPECT_EQ(device.identify_count(), 3);
  platform::advance_mono(1ms);  // 8.0 s after the last scan
  ports();
  EXPECT_EQ(device.identify_count(), 4);

  // A repeated key is refused while the query is parsed, before any scan, so the identify count
  // stays at 4.
  auto twice = get("/tcode/ports?fresh=1&fresh=1");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `fresh`");
  EXPECT_EQ(device.identify_count(), 4);
}

TEST_F(SerialRoutes, ConnectDriveAndRelease) {
  // The reply starts with an empty line and stray characters; the connect has to skip both and
  // report "TCode v0.3 (SR6)".
  FakeSerialDevice device({.reply = "\r\nDDTCode v0.3 (SR6)\r\nready\r\n"}), other;
  FakePortListing listing({device.usb_port(), other.usb_port()});
  const std::string id = device.path();
  const json connected = {{"deviceId", id}, {"info", "TCode v0.3 (SR6)"}, {"ok", true}};

  auto res = connect(id);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, connected.dump());
  ASSERT_TRUE(device.wait_for_tail("L0500I400\nV000\n"));
  // The number of "D0\n" lines depends on timing, because a connect repeats the identify until the
  // board answers. The two home commands must follow exactly once, with nothing after them.
  EXPECT_TRUE(std::regex_match(device.received(), std::regex("(D0\n)+L0500I400\nV000\n"))) << device.received();
  // The raw string needs the delimiter x because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string.
  EXPECT_EQ(serial_log(), std::vector<std::string>{"connected to \"" + id + R"x(" ("TCode v0.3 (SR6)"))x"});

  // Listed from what was stored, never opened by the scan; no second pass.
  auto sent = device.received();
  EXPECT_EQ(ports(), json({entry(id, "TCode v0.3 (SR6)", "TCode v0.3 (SR6)", SR6_AXES),
                           unidentified(other.path(), other.path())}));
  // One identify means one pass: the connected board counts as identified, so the silent port is
  // not probed a second time.
  EXPECT_EQ(other.identify_count(), 1);

  // A second connect answers from the registry and leaves the cache alone.
  res = connect(id);
  EXPECT_EQ(res.body, connected.dump());
  ports();
  EXPECT_EQ(other.identify_count(), 1);
  // The repeated connect sent neither an identify nor the home commands, so a board that is
  // already moving is not disturbed.
  EXPECT_EQ(device.received(), sent);

  // A second program cannot have the port.
  EXPECT_FALSE(ForeignLock(id).locked);
  // The lock also keeps out a second open from this same process, not just one from another
  // program.
  EXPECT_FALSE(platform::SerialPort::open(id, 115200, 200ms).port);

  serial_log();  // the scans' lines
  struct Write {
    std::string command;
    std::string sent;
  };
  // A newline is added only when the command does not already end in one. An empty command becomes
  // "\n", "L1\r" becomes "L1\r\n", and "A\nB\n" goes out unchanged as two lines.
  for (const auto& w : std::vector<Write>{{"L0500", "L0500\n"}, {"", "\n"}, {"L1\r", "L1\r\n"}, {"A\nB\n", "A\nB\n"}}) {
    res = write(id, w.command);
    EXPECT_EQ(res.status, 200) << w.command;
    EXPECT_EQ(res.body, R"({"ok":true})");
    EXPECT_TRUE(device.wait_for_tail(sent + w.sent)) << w.command;
    sent += w.sent;
  }
  // The GET form takes the same write through the query string: %2F turns back into a slash and
  // the plus into a space.
  res = get("/tcode/write?deviceId=" + escape_path(id) + "&cmd=L0500+V000");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(device.wait_for_tail(sent + "L0500 V000\n"));
  EXPECT_TRUE(serial_log().empty());  // writes that work log nothing

  // A connected port that the listing does not show as USB is not listed.
  auto not_usb = device.usb_port();
  not_usb.kind = platform::SerialPortKind::Pci;
  listing.set({not_usb});
  // Being left out of the list does not close the port: the disconnect that follows still reaches
  // the device.
  EXPECT_EQ(ports("?fresh=1"), json::array());

  res = post("/tcode/disconnect", {{"deviceId", id}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok":true})");
  // The tail starts with the last command written, so it shows that the two stop commands came
  // directly after it, before the port was closed.
  EXPECT_TRUE(device.wait_for_tail("L0500 V000\nL0500\nV000\n"));
  EXPECT_EQ(serial_log(), std::vector<std::string>{"disconnected \"" + id + "\""});
  EXPECT_FALSE(is_open(id));
  EXPECT_TRUE(ForeignLock(id).locked);  // closed and free again

  res = write(id, "L0500");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, R"({"error":"no such deviceId","ok":false})");
  EXPECT_EQ(serial_log(), std::vector<std::string>{write_error(id, "no such deviceId", false)});

  // Disconnecting what is not connected is answered the same, silently, and clears the cache.
  listing.set({device.usb_port(), other.usb_port()});
  // The disconnect cleared the empty result cached above, so this scan really runs and fills the
  // cache again for the check below.
  ports();
  serial_log();
  int probes = other.identify_count();
  // The last body is an array: the fields may also be given by position, so its first element is
  // taken as the deviceId.
  for (const json& body : {json{{"deviceId", id}}, json{{"deviceId", "/dev/nothing"}}, json::array({"/dev/nothing"})}) {
    res = post("/tcode/disconnect", body);
    EXPECT_EQ(res.status, 200) << body;
    EXPECT_EQ(res.body, R"({"ok":true})");
  }
  EXPECT_TRUE(serial_log().empty());
  sent = device.received();
  EXPECT_EQ(ports()[0], entry(id, "TCode v0.3 (SR6)", "TCode v0.3 (SR6)", SR6_AXES));
  // One more identify shows that the disconnects cleared the cache even though they closed
  // nothing. With the cache intact the count would still equal probes.
  EXPECT_EQ(other.identify_count(), probes + 1);
  EXPECT_EQ(device.received(), sent + "D0\n");  // free again, so the scan asks it
}

TEST_F(SerialRoutes, ConnectRefusals) {
  // A reply of nothing but white space counts as no reply. The 100 characters from chatty are more
  // than the error quotes: it is cut to the first 80.
  FakeSerialDevice silent, blank({.reply = " \r\n\t"}), chatty({.reply = std::string(100, 'z') + "\n"}), locked;
  ForeignLock other_program(locked.path());
  ASSERT_TRUE(other_program.locked);
  struct Case {
    std::string path;
    std::string error;
  };
  const std::string nothing = "opened the port but the board sent nothing back to the T-Code identify";
  // The cases fall into two groups. The first three ports open and fail at the identify, so they
  // must be closed again; the last three already fail to open. /dev/null exists but is not a
  // terminal, hence the ioctl error.
  for (const auto& c : std::vector<Case>{
           {silent.path(), nothing},
           {blank.path(), nothing},
           {chatty.path(), "opened the port but the reply was not T-Code: \"" + std::string(80, 'z') + "\""},
           {locked.path(), "open failed: Unable to acquire exclusive lock on serial port"},
           {"/dev/null", "open failed: Inappropriate ioctl for device (os error 25)"},
           {"/dev/pts/qh-missing", "open failed: No such file or directory (os error 2)"},
       }) {
    auto res = connect(c.path);
    EXPECT_EQ(res.status, 400) << c.path;
    EXPECT_EQ(res.body, json({{"error", c.error}, {"ok", false}}).dump()) << c.path;
    EXPECT_EQ(serial_log(), std::vector<std::string>{"connect failed: " + c.error}) << c.path;
    EXPECT_FALSE(is_open(c.path));
  }
  for (auto* d : {&silent, &blank, &chatty}) EXPECT_TRUE(ForeignLock(d->path()).locked) << "left open: " << d->path();
  EXPECT_GT(silent.identify_count(), 1);  // asked again and again within the window
}

TEST_F(SerialRoutes, VanishedDeviceIsDroppedAfterThreeFailedWrites) {
  FakeSerialDevice device({.reply = "TCode v0.3\n"});
  FakePortListing listing({device.usb_port()});
  const std::string id = device.path();
  ASSERT_EQ(connect(id).status, 200);
  // Stops the clock before the scan is cached, so that the cache cannot simply grow old. If it is
  // gone at the end, the drop cleared it.
  platform::freeze_mono();
  ports();
  serial_log();
  device.vanish();

  const std::string error = "write failed: Input/output error (os error 5)";
  // The first two failures keep the port, and the third removes it. Every one of them is answered
  // with the same error; only the log line tells that the port was dropped.
  for (bool dropping : {false, false, true}) {
    auto res = write(id, "L0500");
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.body, json({{"error", error}, {"ok", false}}).dump());
    EXPECT_EQ(serial_log(), std::vector<std::string>{write_error(id, error, dropping)});
  }
  EXPECT_FALSE(is_open(id));
  auto res = write(id, "L0500");
  EXPECT_EQ(res.body, R"({"error":"no such deviceId","ok":false})");
  // The drop cleared the scan cache: the gone device is probed again.
  listing.set({});
  // The cached result held the device's row, so an empty answer means that a new scan ran against
  // the emptied listing.
  EXPECT_EQ(ports(), json::array());
}

TEST_F(SerialRoutes, OnlyThreeFailuresInARowDrop) {
  FakeSerialDevice device({.reply = "TCode v0.3\n"});
  const std::string id = device.path();
  ASSERT_EQ(connect(id).status, 200);
  // A stalled device takes no bytes: a long command times out once the terminal's buffer is full.
  const std::string flood(512 * 1024, 'L');
  auto fail = [&](bool dropping) {
    auto res = write(id, flood);
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.body, R"({"error":"write failed: Operation timed out","ok":false})");
    EXPECT_EQ(serial_log(), std::vector<std::string>{write_error(id, "write failed: Operation timed out", dropping)});
  };
  serial_log();
  device.set_stalled(true);
  fail(false);
  fail(false);
  device.set_stalled(false);
  // Without this success the next failure would be the third and would drop the port. As it is,
  // two failures, a success and two more failures leave it open, and only the fifth failure
  // overall, the third in a row, removes it.
  EXPECT_EQ(write(id, "V000").status, 200);  // resets the count
  device.set_stalled(true);
  fail(false);
  fail(false);
  EXPECT_TRUE(is_open(id));
  fail(true);
  EXPECT_FALSE(is_open(id));
}

TEST_F(SerialRoutes, ConnectedPortsServeWhileAScanHoldsTheGate) {
  FakeSerialDevice device({.reply = "TCode v0.3\n"}), slow;
  const std::string id = device.path();
  ASSERT_EQ(connect(id).status, 200);
  // The scan waits on the silent port for a long first pass, holding the gate.
  out::set_identify_timings({.probe_window = 3s, .identify_window = 500ms, .deep_probe_budget = 6s});
  // The silent port comes first, so the scan is held up there for the 3 s window.
  FakePortListing listing({slow.usb_port(), device.usb_port()});
  std::atomic<bool> scanned{false};
  // From here to the join only EXPECTs are used. A failing ASSERT would return from the test while
  // the thread is still joinable, and destroying such a std::thread ends the whole process. The
  // same holds for the later tests that start threads.
  std::thread scan([&] {
    ports();
    scanned = true;
  });
  while (slow.identify_count() == 0) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(connect(id).status, 200);
  EXPECT_EQ(write(id, "V050").status, 200);
  EXPECT_TRUE(device.wait_for_tail("V050\n"));
  // If the scan had already finished, the connect and the write might have waited for it, and
  // their success would prove nothing.
  EXPECT_FALSE(scanned);
  scan.join();
}

TEST_F(SerialRoutes, RequestsWaitingBehindAScanLeaveThePoolToWrites) {
  FakeSerialDevice device({.reply = "TCode v0.3\n"}), silent;
  const std::string id = device.path();
  ASSERT_EQ(connect(id).status, 200);
  // No board answers the first pass, so the second pass repeats the identify
  // on the silent port for seconds, holding the gate.
  out::set_identify_timings({.probe_window = 200ms, .identify_window = 3s, .deep_probe_budget = 6s});
  FakePortListing listing({silent.usb_port()});
  std::atomic<bool> scanned{false};
  std::thread scan([&] {
    ports();
    scanned = true;
  });
  while (silent.identify_count() < 2) std::this_thread::sleep_for(5ms);

  // More connects than the blocking pool has threads wait for their turn.
  constexpr int WAITING = 12;
  // Each path is different and not in the registry, so none of these connects can be answered at
  // once: they need the gate that the scan holds. When their turn comes the open fails, hence the
  // 400.
  std::vector<std::thread> waiting;
  for (int i = 0; i < WAITING; ++i)
    waiting.emplace_back([&, i] { EXPECT_EQ(connect("/nonexistent/port" + std::to_string(i)).status, 400); });
  auto arrived = [&] {
    int n = 0;
    for (auto& m : messages_since()) n += m.starts_with("[req] POST /tcode/connect from ");
    return n;
  };
  while (arrived() < WAITING) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);  // from their log line to their wait

  // If the waiting connects kept the pool's threads, this write could not run until the scan had
  // let them go.
  EXPECT_EQ(write(id, "V060").status, 200);
  EXPECT_TRUE(device.wait_for_tail("V060\n"));
  // The scan was still under way: it goes on asking the silent port.
  const int asked = silent.identify_count();
  while (!scanned && silent.identify_count() == asked) std::this_thread::sleep_for(5ms);
  // The loop above ends either with another identify or with the end of the scan. Only the first
  // shows that the write was served while the gate was still held.
  EXPECT_GT(silent.identify_count(), asked);
  for (auto& t : waiting) t.join();
  scan.join();
}

TEST_F(SerialRoutes, RequestsThatDoNotFitTouchNoPort) {
  FakeSerialDevice device({.reply = "TCode v0.3\n"});
  FakePortListing listing({device.usb_port()});
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string method, target, content_type, body;
    int status;
    std::string reply;  // empty: only the status is checked
  };
  // The status tells at which step a request was refused: 415 for the content type, 400 for broken
  // JSON or a bad query, 422 for valid JSON with a missing or mistyped field, and 405 for a method
  // the path does not take.
  for (const auto& c : std::vector<Case>{
           {"POST", "/tcode/connect", "application/json", "{}", 422, shape + "missing field `port`"},
           {"POST", "/tcode/connect", "application/json", R"({"port":5})", 422, ""},
           {"POST", "/tcode/connect", "text/plain", json{{"port", device.path()}}.dump(), 415,
            "Expected request with `Content-Type: application/json`"},
           {"POST", "/tcode/connect", "application/json", "{\"port\":", 400, ""},
           {"POST", "/tcode/write", "application/json", R"({"deviceId":"x"})", 422, shape + "missing field `command`"},
           {"POST", "/tcode/disconnect", "application/json", R"({"deviceId":1})", 422, ""},
           {"GET", "/tcode/write?deviceId=x", "", "", 400, "Failed to deserialize query string: missing field `cmd`"},
           {"GET", "/tcode/write?deviceId=a&deviceId=b&cmd=c", "", "", 400,
            "Failed to deserialize query string: duplicate field `deviceId`"},
           {"PUT", "/tcode/write", "", "", 405, ""},
       }) {
    HeaderList headers = {bearer()};
    if (!c.content_type.empty()) headers.emplace_back("content-type", c.content_type);
    auto res = http_call(port(), c.method, c.target, headers, c.body);
    EXPECT_EQ(res.status, c.status) << c.target << " " << c.body;
    if (!c.reply.empty()) EXPECT_EQ(res.body, c.reply) << c.target << " " << c.body;
    // Checks the common prefix even for the cases whose full text is not compared.
    if (c.status == 422) EXPECT_TRUE(res.body.starts_with(shape)) << res.body;
  }
  // Without the token nothing runs.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/tcode/ports"}, {"POST", "/tcode/connect"}, {"POST", "/tcode/disconnect"},
           {"POST", "/tcode/write"}, {"GET", "/tcode/write?deviceId=a&cmd=b"}}) {
    // The body would be a valid connect for a real device, so the missing token is the only thing
    // wrong with that request.
    auto res = http_call(port(), method, target, {{"content-type", "application/json"}},
                         json{{"port", device.path()}}.dump());
    EXPECT_EQ(res.status, 401) << target;
  }
  EXPECT_TRUE(serial_log().empty());
  EXPECT_EQ(device.identify_count(), 0);
}

TEST_F(SerialRoutes, OneSlowPortHoldsUpNoOtherSerialWork) {
  // Long enough that the slow device's pauses never end its write.
  out::set_identify_timings({.probe_window = 200ms, .identify_window = 500ms, .write_timeout = 5s});
  FakeSerialDevice slow({.reply = "TCode v0.3\n"}), healthy({.reply = "TCode v0.3\n"}), third({.reply = "TCode SR6\n"});
  FakePortListing listing({slow.usb_port(), healthy.usb_port()});
  ASSERT_EQ(connect(slow.path()).status, 200);
  ASSERT_EQ(connect(healthy.path()).status, 200);
  ASSERT_TRUE(slow.wait_for_tail("V000\n"));
  // The size before the big command. Once it grows, the big write is on the line and holds the
  // slow port, so the writes started next have to queue behind it.
  const auto connected = slow.received().size();

  // A big command to a device that takes 4 KB every 100 ms: about 15 s on the line.
  slow.set_pace(4096, 100ms);
  std::atomic<bool> big_done{false};
  std::thread big([&] {
    EXPECT_EQ(write(slow.path(), std::string(600 * 1024, 'L')).status, 200);
    big_done = true;
  });
  while (slow.received().size() == connected) std::this_thread::sleep_for(5ms);
  // More writes to the slow port than the blocking pool has threads wait behind it.
  constexpr int QUEUED = 12;
  std::vector<std::thread> queued;
  for (int i = 0; i < QUEUED; ++i)
    queued.emplace_back([&, i] { EXPECT_EQ(write(slow.path(), "V0" + std::to_string(i)).status, 200); });
  // Counts the write requests logged since set-up. The big write is among them, so the loop below
  // waits for QUEUED + 1 lines.
  auto arrived = [&] {
    int n = 0;
    for (auto& m : messages_since()) n += m.starts_with("[req] POST /tcode/write from ");
    return n;
  };
  while (arrived() < QUEUED + 1) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);  // from their log line to their wait

  // Other ports, the scan and connects go on meanwhile.
  std::string sent = healthy.received();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(write(healthy.path(), "R0" + std::to_string(i)).status, 200);
    sent += "R0" + std::to_string(i) + "\n";
  }
  EXPECT_TRUE(healthy.wait_for_tail(sent));
  EXPECT_EQ(connect(slow.path()).status, 200);  // already connected: from the registry
  listing.set({slow.usb_port(), healthy.usb_port(), third.usb_port()});
  // A fresh scan returns all three rows while the slow port is busy: the two connected ports are
  // listed from the registry and only the third is opened.
  EXPECT_EQ(ports("?fresh=1").size(), 3u);
  EXPECT_EQ(connect(third.path()).status, 200);
  // Guards the checks above: had the big write already finished, they would not show that other
  // work goes on beside it.
  EXPECT_FALSE(big_done) << "the other work waited for the slow device";

  // Lifts the limit, so that the joins do not have to sit through the rest of the slow transfer.
  slow.set_pace(0);
  big.join();
  for (auto& t : queued) t.join();
  for (const auto& line : serial_log()) EXPECT_FALSE(line.starts_with("write error")) << line;
  EXPECT_TRUE(is_open(slow.path()));
}

TEST_F(SerialRoutes, DrainThatDoesNotEndFailsTheWrite) {
  out::set_identify_timings({.probe_window = 200ms, .identify_window = 500ms, .write_timeout = 30ms});
  FakeSerialDevice device({.reply = "TCode v0.3\n"});
  const std::string id = device.path();
  ASSERT_EQ(connect(id).status, 200);
  serial_log();
  // A device that stopped taking bytes: its output queue never empties.
  platform::set_output_queue_reader([](int) { return 64; });
  auto res = write(id, "L0100");
  // Has to be put back before the next write, which would otherwise time out as well.
  platform::set_output_queue_reader(nullptr);
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, R"({"error":"write failed: Operation timed out","ok":false})");
  EXPECT_EQ(serial_log(), std::vector<std::string>{write_error(id, "write failed: Operation timed out", false)});
  EXPECT_EQ(write(id, "L0200").status, 200);
  // After a failed write the port cannot know whether its line was completed, so the next write
  // first sends a newline. Here the line was complete, and the extra newline shows up as an empty
  // line.
  EXPECT_TRUE(device.wait_for_tail("L0100\n\nL0200\n"));  // a fresh line after the failed one
}

TEST_F(SerialRoutes, CommandAfterACutLineStartsAFreshLine) {
  out::set_identify_timings({.probe_window = 200ms, .identify_window = 500ms, .write_timeout = 50ms});
  FakeSerialDevice device({.reply = "TCode v0.3\n"});
  const std::string id = device.path();
  ASSERT_EQ(connect(id).status, 200);
  ASSERT_TRUE(device.wait_for_tail("L0500I400\nV000\n"));
  const auto connected = device.received().size();
  device.set_stalled(true);
  std::string motion;
  // 8000 times 10 characters make a single line of 80,000 bytes, more than the stalled terminal
  // takes in, so the write stops in the middle of the line.
  for (int i = 0; i < 8000; ++i) motion += "L0500I100 ";
  EXPECT_EQ(write(id, motion).status, 502);
  device.set_stalled(false);
  EXPECT_EQ(write(id, "V000").status, 200);
  // The home commands end with the same line, so only what came after them counts.
  auto since_connect = [&] { return device.received().substr(connected); };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!since_connect().ends_with("V000\n") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // What the device kept of the cut line ends before the stop command's line.
  const std::string after = since_connect();
  ASSERT_TRUE(after.ends_with("\nV000\n"));
  // "\nV000\n" is 6 characters long, so size - 6 is the newline in front of the stop command. That
  // it is also the first newline shows that the cut line was ended once and the stop command was
  // not glued to it.
  EXPECT_EQ(after.find('\n'), after.size() - 6) << after.substr(after.size() - 40);
  EXPECT_LT(after.size(), motion.size());  // the unsent rest was dropped
}

TEST_F(SerialRoutes, PortPathWithANulIsRefused) {
  FakeSerialDevice device({.reply = "TCode v0.3\n"});
  const std::string id = device.path();
  // The NUL is added as a std::string of length one, because a plain literal would end at it.
  // System calls also stop at a NUL, so this path would open the real device if it were passed on,
  // which is why the device must see no identify.
  const std::string with_nul = id + std::string(1, '\0') + "anything";
  auto res = connect(with_nul);
  EXPECT_EQ(res.status, 400);
  const std::string refusal = "the port path holds a NUL character, which no device path can";
  EXPECT_EQ(res.body, json({{"error", refusal}, {"ok", false}}).dump());
  EXPECT_EQ(device.identify_count(), 0);
  EXPECT_TRUE(ForeignLock(id).locked);  // never opened
  EXPECT_FALSE(is_open(with_nul));
  // A write or disconnect naming such a path logs it quoted, never a raw NUL.
  EXPECT_EQ(write(with_nul, "V000").status, 502);
  EXPECT_EQ(post("/tcode/disconnect", {{"deviceId", with_nul}}).status, 200);
  EXPECT_EQ(serial_log(), (std::vector<std::string>{"connect failed: " + refusal,
                                                     "write error on \"" + id + "\\0anything\": no such deviceId "
                                                                                "(dropping port: false)"}));
  // Looks through the recent messages of the whole program and not just the serial lines, since
  // request logging could carry the path too.
  for (const auto& m : recent_messages()) EXPECT_EQ(m.find('\0'), std::string::npos) << m;
  EXPECT_EQ(connect(id).status, 200);
}

TEST_F(SerialRoutes, DropIsDecidedOnceAndLaterWritesFindThePortGone) {
  out::set_identify_timings({.probe_window = 200ms, .identify_window = 500ms, .write_timeout = 50ms});
  const std::string timed_out = "write failed: Operation timed out";
  // The second round lets the device read again right after the drop. A queued write that still
  // used the old port would then succeed, which answered_ok would show.
  for (bool reads_after_drop : {false, true}) {
    SCOPED_TRACE(reads_after_drop ? "reads after the third failure" : "never reads");
    FakeSerialDevice device({.reply = "TCode v0.3\n"});
    const std::string id = device.path();
    ASSERT_EQ(connect(id).status, 200);
    serial_log();
    device.set_stalled(true);
    constexpr int WRITES = 10;
    std::vector<std::thread> writers;
    std::atomic<int> answered_ok{0};
    for (int i = 0; i < WRITES; ++i)
      writers.emplace_back([&] { answered_ok += write(id, std::string(30 * 1024, 'L')).status == 200; });
    if (reads_after_drop) {
      auto dropped = [&] {
        // Reads the log without moving the mark. A call to serial_log() here would swallow lines
        // that the comparison at the end needs.
        for (auto& m : messages_since())
          if (m.ends_with("(dropping port: true)")) return true;
        return false;
      };
      // The limit turns a drop that never comes into a failed comparison below and not into a test
      // that hangs.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!dropped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
      device.set_stalled(false);
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(answered_ok, 0);
    auto log = serial_log();
    // The writers finish in any order, so both lists are sorted and only the number of each line
    // counts.
    std::sort(log.begin(), log.end());
    // Of the 10 writes three time out, and the third of these drops the port. The other 7 were
    // waiting and must find it gone: a fourth timeout or a second "dropping port: true" would make
    // the lists differ.
    std::vector<std::string> expected(WRITES - 3, write_error(id, "no such deviceId", false));
    expected.push_back(write_error(id, timed_out, false));
    expected.push_back(write_error(id, timed_out, false));
    expected.push_back(write_error(id, timed_out, true));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(log, expected);
    EXPECT_FALSE(is_open(id));
    EXPECT_TRUE(ForeignLock(id).locked);  // closed
  }
}
