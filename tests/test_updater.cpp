// The update check: version texts, the manifest reader, the status it keeps,
// the fetch over HTTPS against a server on loopback, and the loop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "logger.hpp"
#include "platform/runtime.hpp"
#include "support/server_fixture.hpp"
#include "support/tls_server.hpp"
#include "updater.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Tests the update check from its parts up to the whole loop. Tables feed the version and manifest
// parsers; applying a manifest updates the kept status, says whether it changed and logs one line.
// A full check adds the HTTPS fetch, run on the shared runtime against a scripted server. The loop
// takes its wait and check as functions, so tests can script them and end it with an exception.
// The status and the settings are process-wide, so the fixture resets them, and a LogWindow has to
// be created before the step whose lines it returns.
std::string manifest(const std::string& version, const std::string& linux_link = "https://r.test/linux") {
  return R"({"version":")" + version + R"(","downloads":{"macos":"https://r.test/mac","windows":"https://r.test/win","linux":")" +
         linux_link + R"("}})";
}

// The messages of the update check logged after the latest marker.
class LogWindow {
 public:
  LogWindow() {
    // The static counter makes each marker text unique, so a window cannot mistake an older
    // window's marker for its own.
    static int counter = 0;
    marker_ = "[test] marker " + std::to_string(++counter);
    logger::write_line(marker_);
  }
  // Collects the lines that start with the updater's tag and come after the marker. If the marker
  // is no longer among the recent messages, the result is empty.
  std::vector<std::string> updater_lines() const {
    std::vector<std::string> out;
    bool after = false;
    for (const auto& m : recent_messages()) {
      if (m == marker_) after = true;
      else if (after && m.rfind("[updater]", 0) == 0) out.push_back(m);
    }
    return out;
  }

 private:
  std::string marker_;
};

// Turns the asynchronous check into a blocking call: the coroutine runs on the runtime's threads
// while the test waits on the future. The settings and the promise therefore stay alive until the
// result is set.
bool run_check(const updater::CheckSettings& settings) {
  runtime::start(2);
  std::promise<bool> done;
  auto result = done.get_future();
  asio::co_spawn(runtime::io(), updater::check_with(settings), [&done](std::exception_ptr e, bool changed) {
    // An exception travels through the promise and is thrown again by get(), so it fails the
    // calling test instead of surfacing on a runtime thread.
    if (e) done.set_exception(e);
    else done.set_value(changed);
  });
  return result.get();
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every request of these tests goes straight to loopback.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    updater::reset_status();
  }
  void TearDown() override {
    updater::reset_status();
    // Removes the settings a test installed, which point to a loopback server that ends with that
    // test.
    updater::set_check_settings(std::nullopt);
  }
};

}  // namespace

// Each of the three parts may have one plus sign and leading zeros, so "1.+2.+3" and "01.002.0003"
// both give 1.2.3. Blanks, suffixes, empty parts and a fourth part are refused.
TEST(UpdaterVersion, ParsesThreeDecimalPartsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<updater::Version> expected;
  };
  // The limit of a part is 4294967295, the largest 32-bit value. One more is refused and does not
  // wrap round to 0.
  const Case cases[] = {
      {"0.2.20", updater::Version{0, 2, 20}},
      {"+1.2.3", updater::Version{1, 2, 3}},
      {"01.002.0003", updater::Version{1, 2, 3}},
      {"1.+2.+3", updater::Version{1, 2, 3}},
      {"4294967295.0.0", updater::Version{4294967295u, 0, 0}},
      {"0.0.4294967295", updater::Version{0, 0, 4294967295u}},
      {"4294967296.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1..3", std::nullopt},
      {"", std::nullopt},
      {"1. 2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"+.1.2", std::nullopt},
      {"++1.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1.2.0x3", std::nullopt},
      {"１.2.3", std::nullopt},  // a full-width digit is no ASCII digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(updater::parse_version(c.text), c.expected);
  }
  // Each part compares as a number: 0.10.0 is newer than 0.2.20.
  EXPECT_GT(*updater::parse_version("0.10.0"), *updater::parse_version("0.2.20"));
  // The leftmost differing part decides, however large the later ones are.
  EXPECT_GT(*updater::parse_version("1.0.0"), *updater::parse_version("0.99.99"));
}

// Both levels may be an object or an array read by position: version then downloads, and macos,
// windows, linux. Unknown fields are skipped, but a duplicate key is refused even inside one of
// them, and so is text after the end.
TEST(UpdaterManifest, ReadsBothFormsAndRefusesWhatDoesNotFit) {
  struct Case {
    std::string text;
    // Also selects the branch below: a link means the text must parse, a null pointer means it
    // must be refused.
    const char* linux_link;  // nullptr: refused
    const char* error = "";  // the exact fault, when it is one of ours
  };
  // A valid downloads object that is spliced into many rows, so that each shows just its own
  // fault.
  const std::string d = R"({"macos":"m","windows":"w","linux":"l"})";
  const Case cases[] = {
      {R"({"version":"0.3.0","downloads":)" + d + "}", "l"},
      {" \t\r\n" + std::string(R"({"version":"0.3.0","downloads":)") + d + "} \t\r\n", "l"},
      {R"({"x":[1,{"y":null}],"version":"0.3.0","downloads":{"macos":"m","windows":"w","linux":"l","ios":3}})", "l"},
      {R"(["0.3.0",)" + d + "]", "l"},
      {R"(["0.3.0",["m","w","l"]])", "l"},
      {R"({"version":"0.3.0","downloads":["m","w","l"]})", "l"},
      {R"({"downloads":)" + d + "}", nullptr, "missing field `version`"},
      {R"({"version":"0.3.0"})", nullptr, "missing field `downloads`"},
      {R"({"version":"0.3.0","downloads":{"windows":"w","linux":"l"}})", nullptr, "downloads: missing field `macos`"},
      {R"({"version":"0.3.0","downloads":{"macos":"m","linux":"l"}})", nullptr, "downloads: missing field `windows`"},
      {R"({"version":"0.3.0","downloads":{"macos":"m","windows":"w"}})", nullptr, "downloads: missing field `linux`"},
      {R"({"version":3,"downloads":)" + d + "}", nullptr, "version: invalid type: integer `3`, expected a string"},
      {R"({"version":"0.3.0","downloads":{"macos":"m","windows":"w","linux":null}})", nullptr,
       "downloads.linux: invalid type: null, expected a string"},
      {R"({"version":"0.3.0","downloads":"l"})", nullptr,
       R"(downloads: invalid type: string "l", expected struct Downloads)"},
      {R"("0.3.0")", nullptr, R"(invalid type: string "0.3.0", expected struct Manifest)"},
      {R"(["0.3.0"])", nullptr, "invalid length 1, expected struct Manifest with 2 elements"},
      {R"(["0.3.0",)" + d + ",1]", nullptr, "invalid length 3, expected struct Manifest with 2 elements"},
      {R"(["0.3.0",["m","w"]])", nullptr, "downloads: invalid length 2, expected struct Downloads with 3 elements"},
      {R"({"version":"0.3.0","version":"0.4.0","downloads":)" + d + "}", nullptr, "duplicate field `version`"},
      {R"({"version":"0.3.0","downloads":{"macos":"m","windows":"w","linux":"l","linux":"x"}})", nullptr,
       "duplicate field `linux`"},
      {R"({"extra":{"a":1,"a":2},"version":"0.3.0","downloads":)" + d + "}", nullptr, "duplicate field `a`"},
      {R"({"version":"0.3.0","downloads":)" + d + "} x", nullptr},
      {R"({"version":"0.3.0","downloads":)" + d + "}{}", nullptr},
      {"\xEF\xBB\xBF" + std::string(R"({"version":"0.3.0","downloads":)") + d + "}", nullptr},
      {R"({"version":"0.3.0","downloads":)" + d, nullptr},
      {R"({"version":"0.3.)" "\xFF" R"(","downloads":)" + d + "}", nullptr},
      {"", nullptr},
      {"<html>", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = updater::parse_manifest(c.text);
    if (c.linux_link) {
      // An assertion, because the lines below dereference the manifest. On failure it prints the
      // parser's own error.
      ASSERT_TRUE(r.manifest) << r.error;
      EXPECT_EQ(r.manifest->version, "0.3.0");
      EXPECT_EQ(r.manifest->downloads.macos, "m");
      EXPECT_EQ(r.manifest->downloads.windows, "w");
      EXPECT_EQ(r.manifest->downloads.linux, c.linux_link);
    } else {
      EXPECT_FALSE(r.manifest);
      EXPECT_FALSE(r.error.empty());
      // The error has to stay on one line because the check puts it into a single log line.
      EXPECT_EQ(r.error.find('\n'), std::string::npos);
      // Tests the first character, which is zero for the default empty text. Rows without an exact
      // error therefore only need some description.
      if (*c.error) EXPECT_EQ(r.error, c.error);
    }
  }
}

TEST_F(UpdaterTest, StatusFollowsEachManifestAndReportsOnlyRealChanges) {
  struct Step {
    const char* version;
    const char* link;
    bool changed;
    std::optional<std::string> latest;  // the status afterwards (its link is `link` when present)
    std::string line;
  };
  const std::string up = "[updater] up to date (current 0.2.20, latest ";
  const Step steps[] = {
      {"0.2.20", "L1", false, std::nullopt, up + "\"0.2.20\")"},
      {"0.3.0", "L1", true, "0.3.0", "[updater] new release v\"0.3.0\" available, download \"L1\""},
      // The same version with another link: stored, but not a change.
      {"0.3.0", "L2", false, "0.3.0", "[updater] new release v\"0.3.0\" available, download \"L2\""},
      // Another text for the same numbers is another release text.
      {"+0.3.0", "L2", true, "+0.3.0", "[updater] new release v\"+0.3.0\" available, download \"L2\""},
      {"0.10.0", "L3", true, "0.10.0", "[updater] new release v\"0.10.0\" available, download \"L3\""},
      // A text that does not parse clears what was known.
      {"v0.3.0", "L3", true, std::nullopt, up + "\"v0.3.0\")"},
      {"0.2.19", "L3", false, std::nullopt, up + "\"0.2.19\")"},
      {"1.0.0", "L4", true, "1.0.0", "[updater] new release v\"1.0.0\" available, download \"L4\""},
      {"0.2.21", "L5", true, "0.2.21", "[updater] new release v\"0.2.21\" available, download \"L5\""},
      {"0.1.99", "L5", true, std::nullopt, up + "\"0.1.99\")"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.version);
    LogWindow log;
    updater::Manifest m{s.version, {"m", "w", s.link}};
    EXPECT_EQ(updater::apply_manifest(m), s.changed);
    auto status = updater::current_status();
    EXPECT_EQ(status.latest_version, s.latest);
    EXPECT_EQ(status.download_url, s.latest ? std::optional<std::string>(s.link) : std::nullopt);
    EXPECT_EQ(log.updater_lines(), std::vector<std::string>{s.line});
  }
}

// Only reads the defaults and sends no request. The phrase for 599 is the fallback that also
// appears in a log line of the HTTPS test.
TEST(UpdaterSettings, TheProgramAsksTheReleaseServerWithTheSystemRoots) {
  auto s = updater::default_check_settings();
  EXPECT_EQ(s.url, "https://releases.quillamore.app/helper/latest.json");
  EXPECT_FALSE(s.ca_file);
  EXPECT_EQ(s.timeout, 10s);
  EXPECT_EQ(updater::reason_phrase(404), "Not Found");
  EXPECT_EQ(updater::reason_phrase(599), "<unknown status code>");
}

TEST_F(UpdaterTest, CheckOverHttpsFollowsTheRulesOfEachReply) {
  TestAuthority ca;
  enum class Cert { Valid, Expired, WrongName, Untrusted };
  struct Case {
    const char* name;
    Cert cert;
    std::function<ScriptedReply(const std::string& path)> reply;
    bool changed;
    std::string line;  // exact, or a prefix when it ends with ": "
    std::optional<std::string> latest;
    const char* detail = "";  // a part of the failure's description
    int timeout_ms = 5000;
  };
  const std::string newer = manifest("0.3.0", "https://releases.quillamore.app/helper/linux");
  const std::string fetch_failed = "[updater] manifest fetch failed: ";
  const std::string parse_failed = "[updater] manifest parse failed: ";
  const std::string found = "[updater] new release v\"0.3.0\" available, download \"https://releases.quillamore.app/helper/linux\"";
  auto serve = [](std::string body) { return [body](const std::string&) { return http_reply(200, body); }; };
  auto slowly = [](std::string body, int head_delay_ms, int byte_delay_ms) {
    return [=](const std::string&) {
      auto r = http_reply(200, body);
      r.head_delay_ms = head_delay_ms;
      r.byte_delay_ms = byte_delay_ms;
      return r;
    };
  };
  std::string padded = newer + std::string(1024 * 1024 - newer.size(), ' ');

  const Case cases[] = {
      {"newer release", Cert::Valid, serve(newer), true, found, "0.3.0"},
      {"same release", Cert::Valid, serve(manifest("9.9.9")), false,
       "[updater] new release v\"9.9.9\" available, download \"https://r.test/linux\"", "9.9.9"},
      {"up to date", Cert::Valid, serve(manifest("0.2.20")), true,
       "[updater] up to date (current 0.2.20, latest \"0.2.20\")", std::nullopt},
      // The server's texts are quoted and cut: they neither start a line nor fill the log.
      {"version with a line feed", Cert::Valid, serve(manifest(R"(0.3.0\n[07:00:00.000U] [pair] forged)")), true,
       R"([updater] up to date (current 0.2.20, latest "0.3.0\n[07:00:00.000U] [pair] forged"))", std::nullopt},
      {"version with a carriage return and a NUL", Cert::Valid, serve(manifest(R"(0.3.0\r\u0000x)")),
       true, R"([updater] up to date (current 0.2.20, latest "0.3.0\r\0x"))", std::nullopt},
      {"huge version", Cert::Valid, serve(manifest(std::string(1000000, '9'))), true,
       "[updater] up to date (current 0.2.20, latest \"" + std::string(200, '9') + "\"\xE2\x80\xA6(1000000 bytes))",
       std::nullopt},
      {"link with a line feed", Cert::Valid, serve(manifest("0.3.0", R"(https://r.test/\n[07:00:00.000U] x)")), true,
       R"([updater] new release v"0.3.0" available, download "https://r.test/\n[07:00:00.000U] x")", "0.3.0"},
      {"expired certificate", Cert::Expired, serve(newer), false, fetch_failed, "9.9.9", "expired"},
      {"certificate for another name", Cert::WrongName, serve(newer), false, fetch_failed, "9.9.9", "name"},
      {"certificate of no trusted authority", Cert::Untrusted, serve(newer), false, fetch_failed, "9.9.9",
       "self-signed"},
      {"redirect",
       Cert::Valid,
       [newer](const std::string& path) {
         if (path == "/helper/latest.json") return http_reply(302, "", "Location: /moved/latest.json\r\n");
         return http_reply(200, newer);
       },
       true, found, "0.3.0"},
      {"endless redirects", Cert::Valid,
       [](const std::string& path) { return http_reply(302, "", "Location: " + path + "x\r\n"); }, false,
       fetch_failed, "9.9.9", "redirects"},
      {"redirect to plain http", Cert::Valid,
       [](const std::string&) { return http_reply(301, "", "Location: http://127.0.0.1:9/latest.json\r\n"); }, false,
       fetch_failed, "9.9.9", "http"},
      {"not found", Cert::Valid, [](const std::string&) { return http_reply(404, "{}", "", "Nope"); }, false,
       "[updater] manifest returned HTTP 404 Not Found", "9.9.9"},
      {"unknown status", Cert::Valid, [](const std::string&) { return http_reply(599, "{}"); }, false,
       "[updater] manifest returned HTTP 599 <unknown status code>", "9.9.9"},
      // With a time-out of 300 ms: the head comes after 3 s, or the body at a byte per 100 ms.
      {"no head in time", Cert::Valid, slowly(newer, 3000, 0), false, fetch_failed, "9.9.9", "timed out", 300},
      {"body too slow", Cert::Valid, slowly(newer, 0, 100), false, parse_failed, "9.9.9", "timed out", 300},
      {"too large", Cert::Valid, serve(padded + " "), false,
       "[updater] manifest parse failed: the manifest is larger than 1048576 bytes", "9.9.9"},
      {"at the size limit", Cert::Valid, serve(padded), true, found, "0.3.0"},
      {"malformed", Cert::Valid, serve("<html>maintenance</html>"), false, parse_failed, "9.9.9"},
      {"manifest without windows link", Cert::Valid,
       serve(R"({"version":"0.3.0","downloads":{"macos":"m","linux":"l"}})"), false,
       "[updater] manifest parse failed: downloads: missing field `windows`", "9.9.9"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A newer release is already known, so a failure shows that it stays.
    updater::reset_status();
    updater::apply_manifest({"9.9.9", {"m", "w", "https://r.test/linux"}});

    TlsIdentity identity;
    switch (c.cert) {
      case Cert::Valid: identity = ca.issue("IP:127.0.0.1"); break;
      case Cert::Expired: identity = ca.issue("IP:127.0.0.1", -2 * 86400, -86400); break;
      case Cert::WrongName: identity = ca.issue("DNS:elsewhere.test"); break;
      case Cert::Untrusted: identity = TestAuthority::self_signed("IP:127.0.0.1"); break;
    }
    TlsServer server(identity, c.reply);
    updater::CheckSettings settings;
    settings.url = server.url("/helper/latest.json");
    settings.ca_file = ca.ca_file();
    settings.timeout = std::chrono::milliseconds(c.timeout_ms);

    LogWindow log;
    EXPECT_EQ(run_check(settings), c.changed);
    auto lines = log.updater_lines();
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines.back());
    if (c.line.size() >= 2 && c.line.compare(c.line.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
      EXPECT_GT(lines[0].size(), c.line.size()) << "the failure has a description";
      EXPECT_NE(lines[0].find(c.detail), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.line);
    }
    EXPECT_EQ(updater::current_status().latest_version, c.latest);
  }
}

// The check follows 301, 302, 303, 307 and 308; any other 3xx reply is the
// answer, a Location or not, and is logged with its status.
TEST_F(UpdaterTest, OnlyTheFiveRedirectStatusesAreFollowed) {
  TestAuthority ca;
  const TlsIdentity identity = ca.issue("IP:127.0.0.1");
  for (int code : {300, 301, 302, 303, 304, 305, 306, 307, 308, 399}) {
    SCOPED_TRACE(code);
    updater::reset_status();
    TlsServer server(identity, [code](const std::string& path) {
      if (path == "/helper/latest.json") return http_reply(code, "", "Location: /moved/latest.json\r\n");
      return http_reply(200, manifest("0.3.0"));
    });
    updater::CheckSettings settings;
    settings.url = server.url("/helper/latest.json");
    settings.ca_file = ca.ca_file();
    LogWindow log;
    const bool followed = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    EXPECT_EQ(run_check(settings), followed);
    EXPECT_EQ(server.requests().size(), followed ? 2u : 1u);
    const std::string line = followed ? R"([updater] new release v"0.3.0" available, download "https://r.test/linux")"
                                      : "[updater] manifest returned HTTP " + std::to_string(code) + " " +
                                            std::string(updater::reason_phrase(code));
    EXPECT_EQ(log.updater_lines(), std::vector<std::string>{line});
  }
}

// Compares the complete list of header names in order, so an added, missing or moved header fails.
// That also covers a missing user-agent, whose value check in the loop would simply not run.
TEST_F(UpdaterTest, RequestCarriesTheUserAgentAndNoHeadersOfItsOwn) {
  TestAuthority ca;
  TlsServer server(ca.issue("IP:127.0.0.1"), [](const std::string&) { return http_reply(200, manifest("0.3.0")); });
  updater::CheckSettings settings;
  settings.url = server.url("/helper/latest.json");
  settings.ca_file = ca.ca_file();
  // The fixture cleared the status, so finding 0.3.0 counts as a change and the check returns
  // true.
  ASSERT_TRUE(run_check(settings));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "GET /helper/latest.json HTTP/1.1");
  std::vector<std::string> names;
  for (const auto& [name, value] : seen[0].headers) {
    names.push_back(name);
    if (name == "user-agent") EXPECT_EQ(value, "QuillamoreHelper/0.2.20");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"host", "user-agent", "accept"}));
}

// The connection itself fails, before any certificate matters. The check must turn that into a log
// line and false, since run_check would throw an escaping exception again.
TEST_F(UpdaterTest, UnreachableServerIsAFetchFailure) {
  updater::CheckSettings settings;
  settings.url = "https://127.0.0.1:9/helper/latest.json";  // nothing listens on the discard port
  LogWindow log;
  EXPECT_FALSE(run_check(settings));
  auto lines = log.updater_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[updater] manifest fetch failed: ", 0), 0u) << lines[0];
}

namespace {

// A type of its own, so the tests can tell the intended end of the loop from a real failure.
struct StopLoop : std::runtime_error {
  StopLoop() : std::runtime_error("stop") {}
};

// Stands in for the timer: it notes the delay and finishes at once, so hours of schedule run
// without waiting.
asio::awaitable<void> record_wait(std::vector<std::string>& events, std::chrono::milliseconds delay) {
  events.push_back("wait " + std::to_string(delay.count()));
  co_return;
}

asio::awaitable<bool> scripted_check(std::vector<std::string>& events, const std::vector<bool>& script,
                                     std::size_t& next) {
  // Thrown before anything is recorded, so the event list ends with the wait that came before this
  // call.
  if (next == script.size()) throw StopLoop();
  // The position is kept by reference in the test, because each check is a new coroutine and would
  // otherwise start at the first entry again.
  bool changed = script[next++];
  events.push_back(changed ? "check: changed" : "check: same");
  co_return changed;
}

// Runs a loop on a private io_context until it throws; returns its exception.
std::exception_ptr run_until_stopped(asio::awaitable<void> loop) {
  asio::io_context ctx;
  // Blocking jobs resume the loop through this context without counting as its work.
  auto busy = asio::make_work_guard(ctx);
  std::exception_ptr ended;
  // Runs when the loop ends and keeps its exception, which stays null if the loop returned
  // normally. The callers assert that it is set.
  asio::co_spawn(ctx, std::move(loop), [&](std::exception_ptr e) {
    ended = e;
    // Releases the guard so that run() can return. Without this it would wait for work even after
    // the loop had ended.
    busy.reset();
  });
  // Runs the loop on the calling thread and blocks, which keeps the locals that the coroutines
  // refer to alive.
  ctx.run();
  return ended;
}

}  // namespace

TEST_F(UpdaterTest, LoopWaitsFiveSecondsBeforeEachCheckAndSixHoursAfter) {
  std::vector<std::string> events;
  const std::vector<bool> script = {true, false, true};
  std::size_t next = 0;
  // A plain function that starts a coroutine function. The coroutine then refers to the test's own
  // events and does not depend on captures inside this lambda object.
  updater::LoopWait wait = [&events](std::chrono::milliseconds d) { return record_wait(events, d); };
  updater::LoopCheck check = [&] { return scripted_check(events, script, next); };
  auto on_change = [&events] { events.push_back("on_change"); };

  auto ended = run_until_stopped(updater::run_loop(on_change, updater::LoopSchedule{}, wait, check));
  ASSERT_TRUE(ended);
  EXPECT_THROW(std::rethrow_exception(ended), StopLoop);
  // 5000 ms precede each check and 6 × 3600 × 1000 = 21600000 ms follow it. on_change sits between
  // a changed check and the long wait, and is left out after the unchanged one.
  const std::vector<std::string> expected = {
      "wait 5000", "check: changed", "on_change", "wait 21600000",  //
      "wait 5000", "check: same", "wait 21600000",                  //
      "wait 5000", "check: changed", "on_change", "wait 21600000",  //
      "wait 5000",
  };
  EXPECT_EQ(events, expected);
}

namespace {

// Allows limit real checks. With a limit of 3, the fourth call throws before it contacts the
// server.
asio::awaitable<bool> counted_check(std::atomic<int>& checks, int limit) {
  if (++checks > limit) throw StopLoop();
  auto task = updater::check_once();
  co_return co_await std::move(task);
}

}  // namespace

// Uses real timers and real requests, where the previous test used scripted ones. The delays are
// cut to 1 ms so that three rounds finish quickly.
TEST_F(UpdaterTest, LoopOnTimersChecksTheConfiguredServerAndReportsChanges) {
  TestAuthority ca;
  // Counted by the server's reply function and read by the test, which may be on different
  // threads.
  std::atomic<int> served{0};
  // Newer, newer again, then up to date: two changes in three checks.
  TlsServer server(ca.issue("IP:127.0.0.1"), [&served](const std::string&) {
    // The first reply sets 0.3.0, a change; the second repeats it, no change; the third is 0.2.20
    // and clears it, the second change.
    int n = ++served;
    return http_reply(200, manifest(n < 3 ? "0.3.0" : "0.2.20"));
  });
  updater::CheckSettings settings;
  settings.url = server.url("/helper/latest.json");
  settings.ca_file = ca.ca_file();
  // check_once() takes no settings, so the test server has to be installed here before the loop
  // starts.
  updater::set_check_settings(settings);

  runtime::start(2);  // the checks' blocking work runs on the shared pool
  std::atomic<int> checks{0};
  int changes = 0;
  updater::LoopWait wait = &updater::timer_wait;
  updater::LoopCheck check = [&checks] { return counted_check(checks, 3); };
  auto ended = run_until_stopped(updater::run_loop([&changes] { ++changes; }, {1ms, 1ms}, wait, check));
  ASSERT_TRUE(ended);
  EXPECT_THROW(std::rethrow_exception(ended), StopLoop);
  // Three requests for four calls of the check, as the last call only stopped the loop.
  EXPECT_EQ(served.load(), 3);
  EXPECT_EQ(changes, 2);
  // The final manifest was not newer than the current version, so no release is left in the
  // status.
  EXPECT_FALSE(updater::current_status().latest_version);
}
