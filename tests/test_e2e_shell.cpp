// The real program on the test run's X server and D-Bus session: its tray menu
// as a tray host reads it, the menu's actions, the status window, and how the
// program ends.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gui_support/desktop.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

using namespace testing_support;
using gui_testing::StatusNotifierHost;
using gui_testing::wait_until;

namespace {

// Runs the helper binary in a throwaway home folder and drives it from outside: a tray host reads
// and clicks its menu, an X11 connection finds its window by this title, and HTTP calls reach its
// bridge on port 8765. Home has to be filled before HelperProcess starts, because the program
// takes its environment and stored settings from there. The port is fixed, so two of these
// programs cannot serve at the same time.
const std::string TITLE = "Quillamore Helper";

// A home folder whose desktop sends https links to a recording script instead
// of a browser.
struct Home {
  std::string home = make_temp_dir();
  // Built from home, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string opened = home + "/opened.txt";

  // Sets up a chain: mimeapps.list points https at the desktop entry, the entry's Exec runs the
  // script, and the script appends its arguments to opened, one per line.
  Home() {
    std::filesystem::create_directories(home + "/.local/share/applications");
    std::filesystem::create_directories(home + "/.config");
    std::string script = home + "/fake-browser";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened << "'\n";
    ::chmod(script.c_str(), 0755);
    // %u is the desktop entry placeholder that the launcher replaces with the URL.
    std::ofstream(home + "/.local/share/applications/fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << script
        << " %u\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(home + "/.config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n";
  }
  std::map<std::string, std::string> env() const { return {{"HOME", home}, {"PATH", "/usr/bin:/bin"}}; }
  // Call this before starting the process; it stands in for settings saved by an earlier run.
  void write_config(const std::string& text) const {
    std::string dir = home + "/.local/share/app.quillamore.helper";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/helper-config.json") << text;
  }
};

// Turns each entry into one string, so a single comparison covers text, order, separators and the
// enabled state. A disabled entry "X" becomes "X (disabled)".
std::vector<std::string> labels(const std::vector<StatusNotifierHost::MenuNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.separator ? "-" : n.label + (n.enabled ? "" : " (disabled)"));
  return out;
}

// Seven entries, which is the count the tests pass to wait_for_menu. The LAN line sits at index 3.
const std::vector<std::string> MENU_OFF = {
    "Open status", "Open Quillamore in browser", "-", "LAN mode: OFF (disabled)", "Check for updates (v0.2.20 current)",
    "-",           "Quit"};

}  // namespace

TEST(EndToEndShell, TrayMenuOpensTheWindowAndTheWebAppAndQuitEndsWithZero) {
  StatusNotifierHost host;
  gui_testing::X11 x11;
  Home h;
  HelperProcess p(QH_BINARY, h.env(), h.home);
  auto item = host.wait_for_item();
  ASSERT_TRUE(item) << p.stdout_text() << p.stderr_text();
  EXPECT_EQ(labels(host.wait_for_menu(*item, 7)), MENU_OFF);

  // Only the tray icon shows at start.
  EXPECT_FALSE(x11.window_viewable(TITLE));

  // A LAN-mode change through the bridge waits for the next start, and so does the menu's line.
  ASSERT_TRUE(wait_until([] { return http_get(8765, "/healthz").status == 200; }));
  auto token = nlohmann::json::parse(http_get(8765, "/pair", {{"origin", "quillamore://localhost"}}).body)["token"];
  auto set = http_call(8765, "POST", "/lan-mode",
                       {{"authorization", "Bearer " + token.get<std::string>()}, {"content-type", "application/json"}},
                       R"({"enabled":true})");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(labels(host.menu(*item))[3], "LAN mode: OFF (disabled)");

  ASSERT_TRUE(host.click(*item, "Open Quillamore in browser"));
  EXPECT_TRUE(wait_until([&] { return read_file(h.opened) == "https://quillamore.app\n"; })) << read_file(h.opened);
  EXPECT_FALSE(host.click(*item, "LAN mode: ON"));

  ASSERT_TRUE(host.click(*item, "Open status"));
  ASSERT_TRUE(wait_until([&] { return x11.window_viewable(TITLE); }));
  auto window = x11.find_window(TITLE);
  ASSERT_TRUE(window);
  EXPECT_EQ(x11.min_size(*window), std::pair(480, 360));
  // Taskbars read the window's icon from _NET_WM_ICON, in the sizes they draw.
  std::vector<std::pair<long, long>> icons;
  for (long size : {16, 24, 32, 48, 64, 128, 256}) icons.emplace_back(size, size);
  EXPECT_EQ(gui_testing::window_icon_sizes(*window), icons);
  std::filesystem::create_directories(QH_SCREENSHOT_DIR);
  EXPECT_TRUE(gui_testing::save_window_icons(*window, std::string(QH_SCREENSHOT_DIR) + "/window-icons.png"));

  // The window shows the page: its background fills the window once drawn.
  std::filesystem::create_directories(QH_SCREENSHOT_DIR);
  std::string shot = std::string(QH_SCREENSHOT_DIR) + "/status-window.png";
  std::ostringstream id;
  id << "0x" << std::hex << *window;
  EXPECT_TRUE(wait_until(
      [&] { return gui_testing::screenshot(id.str(), shot) && gui_testing::pixel_at(shot, 700, 540) == "16171B"; },
      20000))
      << "see " << shot;

  // Closing the window hides it; the program and its bridge keep running.
  x11.request_close(*window);
  ASSERT_TRUE(wait_until([&] { return !x11.window_viewable(TITLE); }));
  EXPECT_TRUE(p.running());
  EXPECT_EQ(http_get(8765, "/healthz").status, 200);
  ASSERT_TRUE(host.click(*item, "Open status"));
  EXPECT_TRUE(wait_until([&] { return x11.window_viewable(TITLE); }));

  ASSERT_TRUE(host.click(*item, "Quit"));
  EXPECT_EQ(p.wait_exit(15000), 0) << p.stderr_text();
  EXPECT_EQ(p.stderr_text().find("error while running"), std::string::npos) << p.stderr_text();
}

TEST(EndToEndShell, TheLanLineShowsTheStoredFlag) {
  StatusNotifierHost host;
  Home h;
  h.write_config(R"({"token":"abc","lan_mode":true,"debug_log_until":0})");
  HelperProcess p(QH_BINARY, h.env(), h.home);
  auto item = host.wait_for_item();
  ASSERT_TRUE(item) << p.stdout_text() << p.stderr_text();
  auto menu = labels(host.wait_for_menu(*item, 7));
  // Stops here if the menu is short, because reading menu[3] would then run past the end.
  ASSERT_EQ(menu.size(), 7u);
  EXPECT_EQ(menu[3], "LAN mode: ON (disabled)");
  ASSERT_TRUE(host.click(*item, "Quit"));
  EXPECT_EQ(p.wait_exit(15000), 0) << p.stderr_text();
}

// The tray icon's image is kept in one private folder per user that every run
// reuses, in the session's runtime folder or else in the user's cache folder:
// runs that are killed leave nothing behind in the temporary folder.
TEST(EndToEndShell, TheTrayIconImageLivesInOnePrivateFolderThatEveryRunReuses) {
  Home h;
  const std::string tmp = h.home + "/tmp", runtime = h.home + "/run";
  std::filesystem::create_directories(tmp);
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  auto names_in = [](const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto mode_of = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  // Runs that are killed, and one that quits, with and without a runtime folder.
  struct Run {
    bool runtime_folder;
    bool quit;
  };
  for (const Run& run : {Run{true, false}, Run{true, false}, Run{true, true}, Run{false, false}, Run{false, true}}) {
    SCOPED_TRACE(std::string(run.runtime_folder ? "runtime folder, " : "no runtime folder, ") +
                 (run.quit ? "quit" : "killed"));
    auto env = h.env();
    env["TMPDIR"] = tmp;
    if (run.runtime_folder) env["XDG_RUNTIME_DIR"] = runtime;
    const std::string image = (run.runtime_folder ? runtime : h.home + "/.cache") + "/quillamore-helper/" +
                              "quillamore-helper-tray.png";
    StatusNotifierHost host;
    HelperProcess p(QH_BINARY, env, h.home);
    if (run.quit) {
      auto item = host.wait_for_item();
      ASSERT_TRUE(item) << p.stdout_text() << p.stderr_text();
      EXPECT_TRUE(std::filesystem::exists(image));
      ASSERT_TRUE(host.click(*item, "Quit"));
      EXPECT_EQ(p.wait_exit(15000), 0) << p.stderr_text();
    } else {
      // The tray icon is made before the bridge starts.
      ASSERT_TRUE(p.wait_stdout([](const std::string& s) { return s.find("[helper] starting") != std::string::npos; }))
          << p.stdout_text() << p.stderr_text();
      EXPECT_TRUE(std::filesystem::exists(image));
      p.kill();
    }
  }
  for (const auto& name : names_in(tmp)) EXPECT_FALSE(name.starts_with("quillamore-helper")) << name;
  for (const std::string& folder : {runtime + "/quillamore-helper", h.home + "/.cache/quillamore-helper"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"quillamore-helper-tray.png"});
    EXPECT_EQ(mode_of(folder), 0700u);
  }
  EXPECT_EQ(names_in(runtime), std::vector<std::string>{"quillamore-helper"});
}

TEST(EndToEndShell, WithoutADisplayTheProgramStopsWith101) {
  Home h;
  HelperProcess p(QH_BINARY, h.env(), h.home, /*desktop_session=*/false);
  EXPECT_EQ(p.wait_exit(15000), 101);
  EXPECT_EQ(p.stderr_text(), "error while running Quillamore Helper: failed to initialize GTK: cannot open the display\n");
  // An empty stdout shows that the program gave up before its first start-up log line.
  EXPECT_EQ(p.stdout_text(), "");
  EXPECT_FALSE(can_connect("127.0.0.1", 8765));
}
