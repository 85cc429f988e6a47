// Start-up of the real program: log lines, configuration file, ports and bind failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "support/http_client.hpp"
#include "support/process.hpp"

using namespace testing_support;

namespace {

// Occupies a loopback port for the life of the object.
class PortHolder {
 public:
  // The constructor does not throw; a failed bind or listen shows only in ok(), which a test must
  // check before it relies on the port being taken.
  PortHolder(const char* address, unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    // Binding alone would not be enough: on Linux two sockets with SO_REUSEADDR can share a port
    // as long as neither listens. Listening is what makes the program's own bind fail.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  // Closing frees the port for the next test. The tests share the fixed ports 8765 and 6010, so
  // they cannot run side by side on one network stack.
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Cuts the stamp off each line so that log text can be compared exactly. In "[13:05:09.042U]
// [helper] starting" the first "] " is at position 14, so the text from position 16 is kept,
// including the "[helper]" tag. A line without "] " is kept whole.
std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    // Text after the last newline may be a line still being written, so it is left out.
    if (end == std::string::npos) break;
    std::string line = out.substr(start, end - start);
    auto pos = line.find("] ");
    lines.push_back(pos == std::string::npos ? line : line.substr(pos + 2));
    start = end + 1;
  }
  return lines;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Each test gets a fresh home folder, so configuration and logs from one run cannot affect
// another. The paths follow the XDG defaults for data and state below HOME.
struct Home {
  std::string home = make_temp_dir();
  std::map<std::string, std::string> env() const { return {{"HOME", home}, {"PATH", "/usr/bin:/bin"}}; }
  std::string config_dir() const { return home + "/.local/share/app.quillamore.helper"; }
  std::string config_file() const { return config_dir() + "/helper-config.json"; }
  std::string log_file() const { return home + "/.local/state/Quillamore/helper.log"; }
};

// A normal start with LAN mode off logs this line after both listeners are up, so tests wait for
// it before they connect.
const std::string LAN_OFF = "[helper] LAN mode OFF, emulators are localhost-only";

}  // namespace

TEST(EndToEndStartup, NormalStartLogsInOrderWritesConfigAndServesBothPorts) {
  Home h;
  HelperProcess p(QH_BINARY, h.env(), h.home);
  ASSERT_TRUE(p.wait_stdout([](const std::string& s) { return contains(s, LAN_OFF); })) << p.stdout_text();
  std::vector<std::string> expected = {
      "[config] first run: generated a new pairing token",
      "[helper] starting v0.2.20",
      "[helper] log file: " + h.log_file(),
      "[helper] http bridge listening on 127.0.0.1:8765",
      "[helper] lovense emulator listening on 127.0.0.1:6010",
      LAN_OFF,
  };
  auto lines = messages(p.stdout_text());
  // This has to stop the test: with fewer lines, the range built below would run past the end of
  // the vector. Further lines may follow, so only the beginning is compared.
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);

  // Each log line carries a stamp like [13:05:09.042U].
  auto first = p.stdout_text().substr(0, 16);
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(first[0], '[');
  // The stamp with its trailing space takes 16 characters: the bracket, twelve for the time, then
  // "U] " from position 13.
  EXPECT_EQ(first.substr(13, 3), "U] ");

  // Without a token even an unknown path answers 401, not 404.
  EXPECT_EQ(http_get(8765, "/nothing-here").status, 401);

  // A game's command reaches the web app through the poll queue.
  auto paired = http_get(8765, "/pair", {{"origin", "http://localhost:5173"}});
  ASSERT_EQ(paired.status, 200);
  auto token = nlohmann::json::parse(paired.body).at("token").get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(http_get(6010, "/Vibrate?v=10").body, R"({"code":200,"type":"OK"})");
  auto poll = http_get(8765, "/lovense-poll", {{"authorization", "Bearer " + token}});
  // Lovense's vibration scale runs from 0 to 20, so v=10 arrives as intensity 50.
  EXPECT_EQ(poll.body, R"({"commands":[{"action":"vibrate","intensity":50,"lovense":true}]})");
  EXPECT_EQ(http_get(8765, "/healthz").body,
            R"({"service":"quillamore-helper","version":"0.2.20","lan_mode":false,"debug_logging":false})");

  struct stat st {};
  ASSERT_EQ(::stat(h.config_file().c_str(), &st), 0);
  // The file holds the pairing token, so only its owner may read or write it, and only the owner
  // may enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(h.config_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto cfg = read_file(h.config_file());
  EXPECT_EQ(cfg.substr(0, 14), "{\n  \"token\": \"");
  // The opening text checked above is 14 characters long, so the token starts at position 14 and
  // must be the one /pair handed out.
  EXPECT_EQ(cfg.substr(14, 64), token);
  EXPECT_NE(cfg.back(), '\n');

  auto log = read_file(h.log_file());
  EXPECT_TRUE(contains(log, "[helper] starting v0.2.20")) << log;
  EXPECT_TRUE(p.stderr_text().empty()) << p.stderr_text();
  EXPECT_TRUE(p.running());
}

TEST(EndToEndStartup, SecondStartLoadsConfigAndHonoursLanMode) {
  Home h;
  ::mkdir((h.home + "/.local").c_str(), 0700);
  ::mkdir((h.home + "/.local/share").c_str(), 0700);
  ::mkdir(h.config_dir().c_str(), 0700);
  // The file is in place before the program starts, so this run takes the loading path and
  // generates no token.
  std::ofstream(h.config_file()) << R"({"token":"abc","lan_mode":true,"debug_log_until":0})";
  HelperProcess p(QH_BINARY, h.env(), h.home);
  ASSERT_TRUE(p.wait_stdout([](const std::string& s) { return contains(s, "[helper] LAN mode ON"); }))
      << p.stdout_text() << p.stderr_text();
  auto out = p.stdout_text();
  EXPECT_TRUE(contains(out, "[config] loaded helper config (lan_mode=true)"));
  // With LAN mode on the emulator binds every IPv4 interface instead of loopback.
  EXPECT_TRUE(contains(out, "[helper] lovense emulator listening on 0.0.0.0:6010"));
  EXPECT_TRUE(contains(out, ":6010\n"));
  // A valid file with a token is not rewritten.
  EXPECT_EQ(read_file(h.config_file()), R"({"token":"abc","lan_mode":true,"debug_log_until":0})");
}

TEST(EndToEndStartup, BridgePortTakenLeavesEverythingDownButTheProcess) {
  PortHolder holder("127.0.0.1", 8765);
  ASSERT_TRUE(holder.ok());
  Home h;
  HelperProcess p(QH_BINARY, h.env(), h.home);
  // Waiting for a newline ensures that the whole error line has arrived before it is compared.
  // Error 98 is EADDRINUSE on Linux.
  ASSERT_TRUE(p.wait_stderr([](const std::string& s) { return contains(s, "\n"); })) << p.stdout_text();
  EXPECT_EQ(p.stderr_text(), "[helper] proxy crashed: Address already in use (os error 98)\n");
  // Standard output has a writer of its own, so its lines may come after the error's.
  EXPECT_TRUE(p.wait_stdout([](const std::string& s) { return contains(s, "[helper] log file: "); }))
      << p.stdout_text();
  auto out = p.stdout_text();
  EXPECT_TRUE(contains(out, "[helper] starting v0.2.20"));
  EXPECT_FALSE(contains(out, "listening on"));
  // The bridge is bound first, so when that fails the emulator's port must never be opened.
  EXPECT_FALSE(can_connect("127.0.0.1", 6010));
  EXPECT_FALSE(contains(out, "[governor]"));
  // The failure is reported on standard error only, not in the log file.
  EXPECT_FALSE(contains(read_file(h.log_file()), "proxy crashed"));
  EXPECT_TRUE(p.running());
}

TEST(EndToEndStartup, LovensePortTakenClosesTheBridgeAgain) {
  PortHolder holder("127.0.0.1", 6010);
  ASSERT_TRUE(holder.ok());
  Home h;
  HelperProcess p(QH_BINARY, h.env(), h.home);
  ASSERT_TRUE(p.wait_stderr([](const std::string& s) { return contains(s, "\n"); })) << p.stdout_text();
  EXPECT_EQ(p.stderr_text(), "[helper] proxy crashed: Address already in use (os error 98)\n");
  // Here the bridge does come up and logs its line before the emulator's bind fails, so the test
  // can tell a bridge that was closed again from one that never opened.
  EXPECT_TRUE(p.wait_stdout(
      [](const std::string& s) { return contains(s, "[helper] http bridge listening on 127.0.0.1:8765"); }))
      << p.stdout_text();
  // The LAN line comes after both listeners, so a failed second bind must keep it from appearing.
  EXPECT_FALSE(contains(p.stdout_text(), "LAN mode"));
  EXPECT_FALSE(can_connect("127.0.0.1", 8765));
  EXPECT_TRUE(p.running());
}

TEST(EndToEndStartup, NoHomeRunsOnInMemoryDefaultsAndWritesNothing) {
  std::string cwd = make_temp_dir();
  // HOME is missing from the environment, and TMPDIR points below the working folder so that the
  // test can look at what is written there.
  HelperProcess p(QH_BINARY, {{"PATH", "/usr/bin:/bin"}, {"TMPDIR", cwd + "/tmp"}}, cwd);
  ASSERT_TRUE(p.wait_stdout([](const std::string& s) { return contains(s, LAN_OFF); }))
      << p.stdout_text() << p.stderr_text();
  EXPECT_EQ(p.stderr_text(), "[helper] could not resolve app data dir: no home directory found\n");
  auto out = p.stdout_text();
  EXPECT_FALSE(contains(out, "[config]"));
  EXPECT_FALSE(contains(out, "[helper] log file:"));
  // With no configuration loaded or generated, no "[config]" line comes before the start line.
  EXPECT_EQ(messages(out).front(), "[helper] starting v0.2.20");
  // Nothing was written anywhere the program could reach.
  EXPECT_EQ(read_file(cwd + "/Quillamore/helper.log"), "");
  EXPECT_EQ(::access((cwd + "/.local").c_str(), F_OK), -1);
  // The tray icon's image, which the tray host reads from a file, is the one
  // thing written: with no home folder, into a folder of the user's in the
  // temporary folder.
  EXPECT_TRUE(std::filesystem::exists(cwd + "/tmp/quillamore-helper-" + std::to_string(::getuid()) +
                                      "/quillamore-helper-tray.png"));
  EXPECT_EQ(http_get(8765, "/nothing-here").status, 401);
  // The empty token pairs but opens nothing.
  EXPECT_EQ(http_get(8765, "/pair", {{"origin", "http://localhost:5173"}}).body, R"({"token":""})");
  EXPECT_EQ(http_get(8765, "/debug-log", {{"authorization", "Bearer "}}).status, 401);
  EXPECT_EQ(http_get(8765, "/debug-log?token=").status, 401);
}

TEST(EndToEndStartup, TheFileHandleLimitIsRaisedToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // An unprivileged process can lower its hard limit but not raise it, so the test's own limit is
  // the ceiling. With an own limit of 1048576 the program starts at 256:4096; with 1024 it starts
  // at 256:1024.
  const rlim_t hard = std::min<rlim_t>(own.rlim_max, 4096);
  // At 256 or below, the soft limit would have no room to rise and the test would prove nothing.
  ASSERT_GT(hard, 256u);
  Home h;
  // prlimit starts the program in its own place with a soft limit of 256.
  HelperProcess p("/usr/bin/prlimit", h.env(), h.home, true,
                  {"--nofile=256:" + std::to_string(hard), QH_BINARY});
  ASSERT_TRUE(p.wait_stdout([](const std::string& s) { return contains(s, LAN_OFF); }))
      << p.stdout_text() << p.stderr_text();
  rlimit seen{};
  // prlimit replaces itself with the program, so p.pid() is the program's own process. Passing
  // null for the new limit only reads the current one.
  ASSERT_EQ(::prlimit(p.pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, hard);
  EXPECT_EQ(seen.rlim_max, hard);
}
