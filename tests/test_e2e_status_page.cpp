// The status page in headless Chromium: served from the allowlisted origin
// http://127.0.0.1:4173 against the bridge on 127.0.0.1:8765, the address the
// page talks to. Each test runs one scenario of tests/ui/status_page.mjs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "config.hpp"
#include "http/http.hpp"
#include "logger.hpp"
#include "platform/local_ip.hpp"
#include "proxy/routers.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"

using namespace testing_support;
namespace asio = boost::asio;

namespace {

// Runs a Node script against two servers inside the test process: one on port 4173 that serves the
// page and a few control routes, and the bridge on 8765. SetUp() prepares a temporary folder, the
// config and the first log lines before the page server starts. The bridge comes up through
// start_bridge(), called by the test body or by the script through POST /control/bridge-up.
// run_scenario() then blocks until node exits, and its exit code decides the test. The control
// routes change the config, the log and bridge_ while the script runs, so the page sees the state
// change under it.
constexpr unsigned short PAGE_PORT = 4173;

// Tries each PATH entry in order and returns the first candidate with execute permission, or an
// empty string. With PATH "/a::/b" and name "node" it tries /a/node, ./node and /b/node.
std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The bound includes size() so that a trailing colon counts: for "/a:" the second round starts
  // at 3, the end of the string, and yields an empty entry.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

class StatusPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT leaves SetUp() early. GoogleTest then skips the test body but still runs
    // TearDown(), which has to cope with null servers and an empty home_.
    ASSERT_FALSE(find_on_path("node").empty()) << "Node.js is missing: run scripts/setup";
    ASSERT_FALSE(find_on_path("chromium").empty()) << "chromium is missing: run scripts/setup";
    ASSERT_TRUE(std::filesystem::exists(std::string(QH_SOURCE_DIR) + "/tests/ui/node_modules/playwright-core"))
        << "the browser driver is missing: run scripts/setup";
    home_ = make_temp_dir();
    config::init(home_ + "/config");
    // A fixed answer keeps the address independent of the network the test machine is on.
    platform::set_local_ipv4_lookup([] { return std::optional<std::string>("127.0.0.5"); });
    for (const char* line : {"[req] GET /Vibrate from 127.0.0.1", "[lovense] GET /Vibrate v=10 (raw=0-20)",
                             "[lovense] UNMATCHED GET /nowhere body=", "[ws] headset connected",
                             "[helper] a helper line", "[browser] <b>not markup</b>", "[governor] any other line"})
      logger::write_line(line);
    // Comes last because the handlers work on home_ and the config, which have to be ready before
    // the first request.
    page_ = std::make_unique<TestServer>(page_router(), "127.0.0.1", PAGE_PORT);
  }

  // The page server goes first, so that no control request can start a bridge or open a new config
  // once these are being taken down. The lock is taken after that, which lets a handler still
  // inside start_bridge() finish.
  void TearDown() override {
    page_.reset();
    std::lock_guard lock(bridge_mutex_);
    bridge_.reset();
    platform::set_local_ipv4_lookup(nullptr);
    // With an error code remove_all() does not throw, so a folder that can't be removed doesn't
    // fail the test.
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Keeps a bridge that is already running, so a second call changes nothing and doesn't try to
  // bind port 8765 twice.
  void start_bridge() {
    std::lock_guard lock(bridge_mutex_);
    if (!bridge_) bridge_ = std::make_unique<TestServer>(proxy::bridge_router(), "127.0.0.1", 8765);
  }

  // Runs one scenario of the browser script; its output is shown when it fails.
  void run_scenario(const std::string& name) {
    // HOME lies in the temporary folder, so what node and the browser write there goes away in
    // TearDown(). The screenshots go to a folder outside it and stay.
    std::map<std::string, std::string> env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                                              {"HOME", home_},
                                              {"QH_SCREENSHOT_DIR", QH_SCREENSHOT_DIR}};
    std::filesystem::create_directories(QH_SCREENSHOT_DIR);
    HelperProcess node(find_on_path("node"), env,
                       std::string(QH_SOURCE_DIR) + "/tests/ui", /*desktop_session=*/false,
                       {"status_page.mjs", name});
    auto status = node.wait_exit(90'000);
    EXPECT_EQ(status, 0) << node.stdout_text() << node.stderr_text();
  }

  std::shared_ptr<const http::Router> page_router() {
    auto router = std::make_shared<http::Router>();
    std::string html = read_file(std::string(QH_SOURCE_DIR) + "/ui/index.html");
    // A coroutine lambda reads its captures from the closure object, so the router has to keep
    // this handler for as long as an answer is under way.
    http::Handler page = [html](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::Response::html(200, html);
    };
    router->route("/", "GET", page);
    router->route("/index.html", "GET", page);
    router->route("/control/log", "POST", [](http::Request& req) -> asio::awaitable<http::Response> {
      auto body = co_await req.read_body(http::MiB);
      logger::write_line(body.bytes);
      co_return http::Response::empty(204);
    });
    // The counter gives "config-1", "config-2" and so on, so no call within a test meets the
    // folder of an earlier one.
    router->route("/control/repair", "POST", [this](http::Request&) -> asio::awaitable<http::Response> {
      // A configuration in a new folder comes with a new token.
      config::init(home_ + "/config-" + std::to_string(++repairs_));
      co_return http::Response::empty(204);
    });
    router->route("/control/bridge-up", "POST", [this](http::Request&) -> asio::awaitable<http::Response> {
      start_bridge();
      co_return http::Response::empty(204);
    });
    router->route("/control/lan-on", "POST", [](http::Request&) -> asio::awaitable<http::Response> {
      config::set_lan_mode(true);
      co_return http::Response::empty(204);
    });
    // Reports the setting as the process holds it, which the script can compare with what the page
    // shows.
    router->route("/control/debug-active", "GET", [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::Response::json(200, {{"active", config::debug_logging_active()}});
    });
    return router;
  }

  std::string home_;
  std::unique_ptr<TestServer> page_;
  // Guards bridge_, which is reached from the test's own thread and from the handlers of the page
  // server.
  std::mutex bridge_mutex_;
  std::unique_ptr<TestServer> bridge_;
  int repairs_ = 0;
};

}  // namespace

TEST_F(StatusPage, PairsAndShowsHealthAddressAndColouredLines) {
  start_bridge();
  run_scenario("live");
}

TEST_F(StatusPage, FilterKeepsMatchingLines) {
  start_bridge();
  run_scenario("filter");
}

TEST_F(StatusPage, CopiesAndClears) {
  start_bridge();
  run_scenario("copy_and_clear");
}

TEST_F(StatusPage, SwitchesDetailedLogging) {
  start_bridge();
  run_scenario("logging");
}

TEST_F(StatusPage, PairsAgainAfterA401) {
  start_bridge();
  run_scenario("stale_token");
}

TEST_F(StatusPage, HiddenPagePollsNothingAndRefreshesAtOnceWhenShown) {
  start_bridge();
  run_scenario("hidden");
}

// No start_bridge() here: the page opens with nothing on port 8765, and the bridge appears once
// the script posts to /control/bridge-up.
TEST_F(StatusPage, BridgeThatComesUpLateFillsThePane) { run_scenario("late_bridge"); }

TEST_F(StatusPage, ClaimsARunningBridgeOnlyOnceItsHealthAnswers) {
  start_bridge();
  run_scenario("bridge_states");
}

TEST_F(StatusPage, OpenButtonsUseTheShellCommandOrANewBrowsingContext) {
  start_bridge();
  run_scenario("open_buttons");
}
