// The tray menu, its handlers, the page's command and the setup callback,
// driven through a fake shell (no display needed).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config.hpp"
#include "logger.hpp"
#include "platform/runtime.hpp"
#include "shell/app_config.hpp"
#include "shell/commands.hpp"
#include "shell/invoke.hpp"
#include "shell/startup.hpp"
#include "shell/tray_menu.hpp"
#include "updater.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"
#include "support/tls_server.hpp"

using shell::MenuEntry;

namespace {

// Everything the fake shell is asked to do, in order.
using Calls = std::vector<std::string>;

// Keeps the entries it was built from, so a test can read back what the menu would show.
class FakeMenu : public shell::Menu {
 public:
  explicit FakeMenu(std::vector<MenuEntry> e) : entries_(std::move(e)) {}
  const std::vector<MenuEntry>& entries() const override { return entries_; }

 private:
  std::vector<MenuEntry> entries_;
};

// Records each call with the window's label, then returns the error a test has planted. A failing
// call is recorded too, which lets tests see whether the caller went on after it.
class FakeWindow : public shell::Window {
 public:
  FakeWindow(std::string label, Calls& calls) : label_(std::move(label)), calls_(calls) {}
  std::string label() const override { return label_; }
  shell::MaybeError show() override { return record("show", show_error); }
  shell::MaybeError hide() override { return record("hide", hide_error); }
  shell::MaybeError set_focus() override { return record("focus", std::nullopt); }
  void on_window_event(std::function<void(shell::WindowEvent&)> handler) override {
    calls_.push_back("on_window_event " + label_);
    handlers.push_back(std::move(handler));
  }
  // Passes the same event object to the handlers in the order they were registered, so the caller
  // sees afterwards whether one of them set prevent_close.
  void emit(shell::WindowEvent& event) {
    for (auto& h : handlers) h(event);
  }

  shell::MaybeError show_error, hide_error;
  std::vector<std::function<void(shell::WindowEvent&)>> handlers;

 private:
  shell::MaybeError record(const std::string& what, shell::MaybeError result) {
    calls_.push_back(what + " " + label_);
    return result;
  }
  std::string label_;
  // Refers to the list in FakeApp, which puts window and app calls in one common order. The window
  // must not be used after that app is gone.
  Calls& calls_;
};

// Collects the entries of each menu it is given and notices when two set_menu() calls overlap.
class FakeTray : public shell::TrayIcon {
 public:
  shell::MaybeError set_menu(std::shared_ptr<shell::Menu> menu) override {
    // Replacements must take turns.
    if (busy.exchange(true)) overlapped = true;
    // Gives other threads a chance to run while busy is set; without it an overlap could easily go
    // unseen.
    std::this_thread::yield();
    {
      // Guards menus, which a test may read while a rebuild adds to it. It is taken after the busy
      // check, because callers queueing here first would hide an overlap.
      std::lock_guard lock(mutex);
      menus.push_back(menu->entries());
    }
    busy = false;
    // The entries are already stored when a planted error is returned, so the size of menus counts
    // attempts, not successes.
    return set_error;
  }
  std::mutex mutex;
  std::vector<std::vector<MenuEntry>> menus;
  shell::MaybeError set_error;
  std::atomic<bool> busy{false}, overlapped{false};
};

// Writes the shell calls it gets into one list and returns planted errors, so a test can compare
// the whole sequence. Asking for the default window icon is not recorded.
class FakeApp : public shell::App {
 public:
  std::shared_ptr<shell::Window> get_window(std::string_view label) override {
    calls.push_back("get_window " + std::string(label));
    // The lookup is recorded even when it finds nothing. Tests reset main to play an app without
    // its window.
    if (label == "main" && main) return main;
    return nullptr;
  }
  shell::Result<std::shared_ptr<shell::Menu>> make_menu(const std::vector<MenuEntry>& entries) override {
    // Rebuilds call this from several threads, hence the lock. The other methods write to calls
    // without it, so a test must not run them while another thread is building a menu.
    std::lock_guard lock(mutex);
    calls.push_back("make_menu");
    // Stored before the error check, so menus_made also holds the entries of a menu that then
    // fails.
    menus_made.push_back(entries);
    if (menu_error) return shell::Result<std::shared_ptr<shell::Menu>>::failure(*menu_error);
    return shell::Result<std::shared_ptr<shell::Menu>>::ok(std::make_shared<FakeMenu>(entries));
  }
  shell::Result<std::shared_ptr<shell::TrayIcon>> make_tray_icon(shell::TrayIconSpec s) override {
    calls.push_back("make_tray_icon");
    // Kept so that a test can call the handlers inside it, as a real tray would.
    spec = std::move(s);
    if (tray_error) return shell::Result<std::shared_ptr<shell::TrayIcon>>::failure(*tray_error);
    return shell::Result<std::shared_ptr<shell::TrayIcon>>::ok(tray);
  }
  shell::MaybeError open_url(const std::string& url) override {
    calls.push_back("open " + url);
    return open_error;
  }
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  config::AppDataDir app_data_dir() override {
    calls.push_back("app_data_dir");
    return data_dir;
  }
  shell::RgbaImage default_window_icon() override { return icon; }

  std::mutex mutex;
  Calls calls;
  std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>("main", calls);
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
  std::vector<std::vector<MenuEntry>> menus_made;
  shell::MaybeError menu_error, tray_error, open_error;
  // No data folder by default: the optional is empty and the text gives the reason. A test that
  // wants a configuration file sets a folder here.
  config::AppDataDir data_dir{std::nullopt, "no home directory found"};
  shell::TrayIconSpec spec;
  std::uint8_t pixel[4] = {1, 2, 3, 4};
  // Points at pixel in this same object, so a test can recognise the image by its address.
  shell::RgbaImage icon{pixel, 1, 1};
};

const std::string WEB = "https://quillamore.app";
const std::string RELEASES = "https://releases.quillamore.app";

// Builds the complete menu of seven entries. Its two variable ones are the LAN line at index 3,
// which is disabled, and the update line at index 4; other tests rely on these positions.
std::vector<MenuEntry> expected_menu(const std::string& lan, MenuEntry update) {
  return {MenuEntry::item("open", "Open status", true),
          MenuEntry::item("visit", "Open Quillamore in browser", true),
          MenuEntry::separator(),
          MenuEntry::item("lan", lan, false),
          std::move(update),
          MenuEntry::separator(),
          MenuEntry::item("quit", "Quit", true)};
}

// The update entry while no newer release is known. Its text holds the current version and has to
// change along with it.
const MenuEntry CHECK = MenuEntry::item("update_check", "Check for updates (v0.2.20 current)", true);

class ShellTest : public ::testing::Test {
 protected:
  // The tray cells live outside the fixture and keep the first values stored, so without this
  // reset a later test would rebuild the menu of an earlier test's app.
  void TearDown() override { tray_testing::reset_cells(); }
  std::shared_ptr<FakeApp> fake = std::make_shared<FakeApp>();
  // The same object as fake, in the type the handlers take. It must stay below fake, since members
  // are initialised in the order of their declaration.
  shell::AppHandle app = fake;
};

}  // namespace

TEST(TrayMenu, EntriesFollowLanModeAndUpdateStatus) {
  updater::UpdateStatus none;
  updater::UpdateStatus newer{"0.3.0", RELEASES + "/helper/0.3.0.AppImage"};
  updater::UpdateStatus plus{"+0.3.0", RELEASES + "/x"};
  EXPECT_EQ(tray_menu_entries(false, none), expected_menu("LAN mode: OFF", CHECK));
  EXPECT_EQ(tray_menu_entries(true, none), expected_menu("LAN mode: ON", CHECK));
  EXPECT_EQ(tray_menu_entries(false, newer),
            expected_menu("LAN mode: OFF", MenuEntry::item("update_install", "Update to v0.3.0", true)));
  // The version text is shown exactly as the manifest holds it.
  EXPECT_EQ(tray_menu_entries(true, plus)[4], MenuEntry::item("update_install", "Update to v+0.3.0", true));
}

TEST_F(ShellTest, BuildTrayMenuReadsTheStoredLanModeAndPassesShellErrorsOn) {
  auto built = build_tray_menu(app);
  ASSERT_TRUE(built);
  // LAN mode off is the default, so this holds as long as no earlier test in the process has
  // loaded a configuration with it on.
  EXPECT_EQ((*built.value)->entries(), expected_menu("LAN mode: OFF", CHECK));

  fake->menu_error = "item 3 failed";
  auto failed = build_tray_menu(app);
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error, "item 3 failed");
}

TEST_F(ShellTest, MenuEvents) {
  struct Case {
    std::string id;
    bool has_window;
    shell::MaybeError show_error;
    // The complete list, so an extra call fails the case too. A window that can't be shown is
    // still given the focus; with no window the lookup is the last call.
    Calls calls;
  } cases[] = {
      {"open", true, std::nullopt, {"get_window main", "show main", "focus main"}},
      {"open", true, "cannot show", {"get_window main", "show main", "focus main"}},
      {"open", false, std::nullopt, {"get_window main"}},
      {"visit", true, std::nullopt, {"open " + WEB}},
      {"quit", true, std::nullopt, {"exit 0"}},
      // With no newer release known, there is no link to open.
      {"update_install", true, std::nullopt, {}},
      {"lan", true, std::nullopt, {}},
      {"Quit", true, std::nullopt, {}},
      {"", true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto f = std::make_shared<FakeApp>();
    if (!c.has_window) f->main.reset();
    else f->main->show_error = c.show_error;
    f->open_error = "no browser";  // failures of the opener are ignored
    // Ids are compared exactly: "Quit" with a capital does nothing, and neither does the id of the
    // disabled LAN line.
    handle_menu_event(f, shell::MenuEvent{c.id});
    EXPECT_EQ(f->calls, c.calls) << "id " << c.id;
  }
}

TEST_F(ShellTest, InstallLinkOpensOnlyUnderTheReleaseServer) {
  struct Case {
    // The link has to begin with the release server's address including the slash, byte for byte.
    // The bare address fails for want of the slash, and so do a port, plain http, capitals in the
    // scheme or host, and a longer host that merely begins with the right name.
    std::string url;
    bool opened;
  } cases[] = {
      {RELEASES + "/", true},
      {RELEASES + "/helper/0.3.0/quillamore-helper.AppImage", true},
      {RELEASES, false},
      {"http://releases.quillamore.app/x", false},
      {"https://releases.quillamore.app.evil.example/x", false},
      {"https://releases.quillamore.appx/x", false},
      {"https://releases.quillamore.app:8443/x", false},
      {"HTTPS://releases.quillamore.app/x", false},
      {"https://Releases.Quillamore.app/x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto f = std::make_shared<FakeApp>();
    open_install_link(f, updater::UpdateStatus{"0.3.0", c.url});
    if (c.opened) {
      EXPECT_EQ(f->calls, Calls{"open " + c.url});
    } else {
      EXPECT_EQ(f->calls, Calls{}) << c.url;
      // A refusal reaches no shell call but leaves a log line. The newest message is enough here,
      // since the URL in it ties it to this case.
      auto lines = testing_support::recent_messages(1);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "[update] refusing to open off-host download URL: \"" + c.url + "\"");
    }
  }
  auto f = std::make_shared<FakeApp>();
  // A default status names neither a version nor a link, so there is nothing to open.
  open_install_link(f, updater::UpdateStatus{});
  EXPECT_EQ(f->calls, Calls{});
}

TEST_F(ShellTest, OpenExternalOpensTheWebAppOnly) {
  struct Case {
    // Here the bare address is allowed too, but anything after it must begin with a slash. That
    // refuses a query, a fragment, a port and text that would turn the address into a part of
    // another host. Capitals are refused as they are for the install link.
    std::string url;
    bool allowed;
  } cases[] = {
      {WEB, true},
      {WEB + "/", true},
      {WEB + "/help", true},
      {WEB + "?next=/x", false},
      {WEB + "#help", false},
      {WEB + ".evil.example", false},
      {WEB + ":443/help", false},
      {WEB + "@evil.example/", false},
      {"https://Quillamore.app/help", false},
      {"HTTPS://quillamore.app", false},
      {"http://quillamore.app/help", false},
      {"https://quillamore.ap", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto f = std::make_shared<FakeApp>();
    auto error = open_external(f, c.url);
    if (c.allowed) {
      EXPECT_EQ(error, std::nullopt) << c.url;
      EXPECT_EQ(f->calls, Calls{"open " + c.url});
    } else {
      // The refusal goes back to the caller with the URL in it, and the shell is never asked.
      EXPECT_EQ(error, "refused to open " + c.url);
      EXPECT_EQ(f->calls, Calls{}) << c.url;
    }
  }
  fake->open_error = "no handler for https";
  // For an allowed URL the opener's own error comes back unchanged.
  EXPECT_EQ(open_external(app, WEB), "no handler for https");
}

// With no URL handler the opener fails, and every way of opening a URL says
// so in the log: the URL, quoted, and the reason.
TEST_F(ShellTest, AUrlThatCannotBeOpenedIsLoggedWithTheReason) {
  fake->open_error = "Operation not supported";
  const std::string reason = ": Operation not supported";
  struct Case {
    std::string name;
    std::function<void()> open;
    // In the long case 22 bytes of address, 17 with the escaped line feed counted as one, and 160
    // letters make 199. The accented letter takes bytes 200 and 201, so a cut after 200 would
    // split it; the expected line leaves it out whole.
    std::string line;
  } cases[] = {
      {"visit", [&] { handle_menu_event(app, shell::MenuEvent{"visit"}); },
       "[helper] could not open \"" + WEB + "\"" + reason},
      {"open_external", [&] { EXPECT_EQ(open_external(app, WEB + "/help"), "Operation not supported"); },
       "[helper] could not open \"" + WEB + "/help\"" + reason},
      {"install link", [&] { open_install_link(app, updater::UpdateStatus{"0.3.0", RELEASES + "/x"}); },
       "[helper] could not open \"" + RELEASES + "/x\"" + reason},
      // A long URL is cut, never inside a character; what could forge a line is escaped.
      {"long open_external",
       [&] {
         (void)open_external(app, WEB + "/\n[helper] forged" + std::string(160, 'a') + "\xC3\xA9" +
                                      std::string(50, 'b'));
       },
       "[helper] could not open \"" + WEB + "/\\n[helper] forged" + std::string(160, 'a') + "\"" + reason},
  };
  for (const auto& c : cases) {
    c.open();
    auto lines = testing_support::recent_messages(1);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], c.line) << c.name;
  }
  // An opener that works logs nothing.
  fake->open_error = std::nullopt;
  // Writes a known line first. If it is still the newest after the visit, the opener's success has
  // logged nothing.
  logger::write_line("[test] opened fine");
  handle_menu_event(app, shell::MenuEvent{"visit"});
  EXPECT_EQ(testing_support::recent_messages(1), std::vector<std::string>{"[test] opened fine"});
}

TEST_F(ShellTest, PageCallsReachOnlyOpenExternal) {
  struct Case {
    // Unknown arguments such as extra are ignored, but url must be present and a string. Arguments
    // in an array are refused even when the array holds an allowed URL, and so is a message that
    // repeats a field.
    std::string message;
    bool ok;
    // The wording tells the refusals apart: plugin names are not allowed, other unknown names are
    // not found, and a malformed message is invalid. rebuild_tray_menu is a real function, yet the
    // page can't call it.
    std::string error;
    Calls calls;
  } cases[] = {
      {R"({"cmd":"open_external","args":{"url":"https://quillamore.app/help"}})", true, "", {"open " + WEB + "/help"}},
      {R"({"cmd":"open_external","args":{"url":"https://quillamore.app","extra":1}})", true, "", {"open " + WEB}},
      {R"({"cmd":"open_external","args":{"url":"https://evil.example/"}})", false,
       "refused to open https://evil.example/", {}},
      {R"({"cmd":"open_external","args":{}})", false,
       "invalid args for command open_external: missing required key url", {}},
      {R"({"cmd":"open_external"})", false, "invalid args for command open_external: missing required key url", {}},
      {R"({"cmd":"open_external","args":{"url":5}})", false,
       "invalid args for command open_external: url: invalid type: integer `5`, expected a string", {}},
      {R"({"cmd":"open_external","args":["https://quillamore.app"]})", false,
       "invalid args for command open_external: invalid type: sequence, expected a map", {}},
      {R"({"cmd":"plugin:opener|open_url","args":{"url":"https://quillamore.app"}})", false,
       "plugin:opener|open_url not allowed: no permission is granted", {}},
      {R"({"cmd":"plugin:process|exit","args":{"code":0}})", false,
       "plugin:process|exit not allowed: no permission is granted", {}},
      {R"({"cmd":"plugin:window|close"})", false, "plugin:window|close not allowed: no permission is granted", {}},
      {R"({"cmd":"rebuild_tray_menu"})", false, "command rebuild_tray_menu not found", {}},
      {R"({"cmd":1})", false, "invalid invoke message: \"cmd\" must be a string", {}},
      {R"([])", false, "invalid invoke message: expected an object", {}},
      {R"({"cmd":"open_external","cmd":"x"})", false, "invalid invoke message: duplicate field `cmd`", {}},
  };
  for (const auto& c : cases) {
    auto f = std::make_shared<FakeApp>();
    // The command's own error reaches the page unchanged: the refusal of another site has the same
    // text that open_external() returns.
    auto reply = shell::dispatch_invoke(f, c.message, handle_command);
    EXPECT_EQ(reply.ok, c.ok) << c.message;
    if (c.ok) EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(reply.error, c.error) << c.message;
    // For each refused message the expected list is empty, so none of them may reach the shell.
    EXPECT_EQ(f->calls, c.calls) << c.message;
  }
  auto garbled = shell::dispatch_invoke(app, "{\"cmd\":", handle_command);
  EXPECT_FALSE(garbled.ok);
  // Broken JSON gets the same prefix as the other malformed messages; the reason behind it is not
  // fixed by this test.
  EXPECT_TRUE(garbled.error.starts_with("invalid invoke message: ")) << garbled.error;
}

TEST_F(ShellTest, RebuildWaitsForTheCellsThenReplacesTheMenuOrReportsWhy) {
  // No cells are stored yet, so a rebuild has to return without asking the shell for anything.
  rebuild_tray_menu();
  EXPECT_EQ(fake->calls, Calls{});

  auto other = std::make_shared<FakeApp>();
  store_tray_cells(app, fake->tray);
  store_tray_cells(other, other->tray);  // the first values stay
  rebuild_tray_menu();
  EXPECT_EQ(fake->calls, Calls{"make_menu"});
  EXPECT_EQ(other->calls, Calls{});
  ASSERT_EQ(fake->tray->menus.size(), 1u);
  EXPECT_EQ(fake->tray->menus[0], expected_menu("LAN mode: OFF", CHECK));

  fake->menu_error = "no main loop";
  // Captures standard error around this one rebuild. The whole text is compared, so a second line
  // would fail the test.
  testing::internal::CaptureStderr();
  rebuild_tray_menu();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[helper] tray menu build failed: no main loop\n");
  // Still one: when the new menu can't be built, the tray keeps the old one.
  EXPECT_EQ(fake->tray->menus.size(), 1u);

  fake->menu_error.reset();
  // Now the menu is built but the tray refuses it, which is reported with a different message from
  // a failed build.
  fake->tray->set_error = "indicator gone";
  testing::internal::CaptureStderr();
  rebuild_tray_menu();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[helper] tray menu rebuild failed: indicator gone\n");
}

TEST_F(ShellTest, RebuildsFromManyThreadsReplaceTheMenuInTurn) {
  store_tray_cells(app, fake->tray);
  std::vector<std::thread> threads;
  // 8 threads with 50 rebuilds each make the 400 menus expected below. A smaller number would mean
  // that a rebuild was dropped or merged with another.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] {
      for (int j = 0; j < 50; ++j) rebuild_tray_menu();
    });
  // The fake's results are read after all threads have ended, so the reads below need no lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake->tray->menus.size(), 400u);
  EXPECT_FALSE(fake->tray->overlapped);
}

TEST_F(ShellTest, MenuUpdateCheckOffersTheNewerReleaseThenTakesItBack) {
  // Puts the updater back when the test ends, even when an ASSERT returns early. As the first
  // local it is destroyed last, after the server.
  struct Restore {
    ~Restore() {
      updater::set_check_settings(std::nullopt);
      updater::reset_status();
    }
  } restore;
  const std::string link = RELEASES + "/helper/0.3.0/quillamore-helper.AppImage";
  // Changed by the test between the two checks while the server's handler reads it, possibly on
  // another thread, hence atomic.
  std::atomic<bool> newer{true};
  testing_support::TestAuthority ca;
  // The handler refers to newer and link, so both have to be declared before the server in order
  // to outlive it.
  testing_support::TlsServer server(ca.issue("IP:127.0.0.1"), [&](const std::string&) {
    // The link is the same both times. Going back to 0.2.20, the current version, is what must
    // withdraw the offer.
    std::string version = newer ? "0.3.0" : "0.2.20";
    return testing_support::http_reply(
        200, R"({"version":")" + version + R"(","downloads":{"macos":"m","windows":"w","linux":")" + link + R"("}})");
  });
  updater::CheckSettings settings;
  settings.url = server.url("/helper/latest.json");
  // The server's certificate comes from the test's own authority, so the updater needs this file
  // to accept the connection.
  settings.ca_file = ca.ca_file();
  updater::set_check_settings(settings);
  runtime::start(2);
  store_tray_cells(app, fake->tray);
  auto menus_set = [&] {
    // Returns a copy made under the lock, because a rebuild may add to the list from another
    // thread at any moment.
    std::lock_guard lock(fake->tray->mutex);
    return fake->tray->menus;
  };
  auto wait_for_menus = [&](std::size_t n) {
    // 500 rounds of 10 ms limit the wait to about 5 seconds. The result is a test for equality, so
    // one rebuild too many fails as well.
    for (int i = 0; i < 500 && menus_set().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return menus_set().size() == n;
  };

  // The check runs on its own; the menu is rebuilt once it has found the release.
  handle_menu_event(app, shell::MenuEvent{"update_check"});
  ASSERT_TRUE(wait_for_menus(1));
  EXPECT_EQ(menus_set()[0], expected_menu("LAN mode: OFF", MenuEntry::item("update_install", "Update to v0.3.0", true)));
  handle_menu_event(app, shell::MenuEvent{"update_install"});
  // The event carries just an id, so the link must come from the status that the check has stored.
  EXPECT_EQ(fake->calls.back(), "open " + link);

  newer = false;
  handle_menu_event(app, shell::MenuEvent{"update_check"});
  ASSERT_TRUE(wait_for_menus(2));
  EXPECT_EQ(menus_set()[1], expected_menu("LAN mode: OFF", CHECK));
}

TEST_F(ShellTest, TrayIconLeftClickShowsTheWindow) {
  using E = shell::TrayIconEvent;
  struct Case {
    // Press and release of the left button both show the window. The left button alone isn't
    // enough: a double click, enter, move and leave carry it too and must do nothing.
    E event;
    bool shows;
  } cases[] = {
      {{E::Kind::click, E::Button::left, E::State::down}, true},
      {{E::Kind::click, E::Button::left, E::State::up}, true},
      {{E::Kind::click, E::Button::right, E::State::up}, false},
      {{E::Kind::click, E::Button::middle, E::State::up}, false},
      {{E::Kind::double_click, E::Button::left, E::State::up}, false},
      {{E::Kind::enter, E::Button::left, E::State::up}, false},
      {{E::Kind::move, E::Button::left, E::State::up}, false},
      {{E::Kind::leave, E::Button::left, E::State::up}, false},
  };
  for (const auto& c : cases) {
    auto f = std::make_shared<FakeApp>();
    handle_tray_icon_event(f, c.event);
    EXPECT_EQ(f->calls, c.shows ? (Calls{"get_window main", "show main", "focus main"}) : Calls{});
  }
}

TEST_F(ShellTest, CloseRequestHidesTheWindowInstead) {
  shell::WindowEvent close{shell::WindowEvent::Kind::close_requested};
  fake->main->hide_error = "already hidden";  // ignored
  handle_window_event(fake->main, close);
  // The close must be prevented even though hiding has failed, or the window would be gone for
  // later clicks on the tray.
  EXPECT_TRUE(close.prevent_close);
  EXPECT_EQ(fake->calls, Calls{"hide main"});

  shell::WindowEvent focus{shell::WindowEvent::Kind::focused, true};
  handle_window_event(fake->main, focus);
  // Other events pass through: the close flag stays unset, and the list still holds just the one
  // hide from before.
  EXPECT_FALSE(focus.prevent_close);
  EXPECT_EQ(fake->calls, Calls{"hide main"});
}

namespace {

// Records the two tasks instead of starting them.
struct RecordedTasks {
  // The fake app's own list, so that the tasks and the shell calls stand in one order.
  Calls& calls;
  std::function<void()> on_change;
  StartupTasks tasks() {
    // Both lambdas hold a pointer to this object, so it has to stay in place for as long as the
    // tasks may be called.
    return {[this](std::function<void()> f) {
              calls.push_back("spawn_update_loop");
              // Kept and not called, so a test can later play the update loop reporting a change.
              on_change = std::move(f);
            },
            [this] { calls.push_back("spawn_bridge_start"); }};
  }
};

}  // namespace

TEST_F(ShellTest, SetupWithoutDataFolderGoesOnWithDefaults) {
  // Without a main window there is nothing to attach the close handler to; setup has to go on all
  // the same.
  fake->main.reset();
  RecordedTasks recorded{fake->calls};
  testing::internal::CaptureStderr();
  EXPECT_EQ(setup(app, recorded.tasks()), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[helper] could not resolve app data dir: no home directory found\n");
  EXPECT_EQ(config::config_path(), std::nullopt);
  EXPECT_EQ(fake->menus_made[0][3], MenuEntry::item("lan", "LAN mode: OFF", false));
  // The bridge start is the last step, and it is reached despite the missing folder and window.
  EXPECT_EQ(fake->calls.back(), "spawn_bridge_start");
}

TEST_F(ShellTest, SetupStopsAtATrayFailure) {
  // In the first round the menu fails; in the second the menu is built and the tray icon fails.
  for (bool menu_fails : {true, false}) {
    auto f = std::make_shared<FakeApp>();
    if (menu_fails) f->menu_error = "menu failed";
    else f->tray_error = "no tray library could be loaded";
    RecordedTasks recorded{f->calls};
    // Captured to keep the message about the missing data folder out of the test output; its text
    // isn't checked here.
    testing::internal::CaptureStderr();
    auto error = setup(f, recorded.tasks());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, menu_fails ? "menu failed" : "no tray library could be loaded");
    // Nothing follows the step that failed: no update loop, no window handler and no bridge start.
    EXPECT_EQ(f->calls, menu_fails ? (Calls{"app_data_dir", "make_menu"})
                                   : (Calls{"app_data_dir", "make_menu", "make_tray_icon"}));
    // Nothing was stored for rebuilds.
    rebuild_tray_menu();
    EXPECT_EQ(f->tray->menus.size(), 0u);
  }
}

// Loads a configuration into the process: after the tests that read the defaults.
TEST_F(ShellTest, SetupRunsItsStepsInOrder) {
  auto folder = std::filesystem::path(testing_support::make_temp_dir());
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before setup() reads it.
  std::ofstream(folder / "helper-config.json") << R"({"token":"abc","lan_mode":true,"debug_log_until":0})";
  fake->data_dir = {folder, {}};
  RecordedTasks recorded{fake->calls};

  EXPECT_EQ(setup(app, recorded.tasks()), std::nullopt);
  // The update loop starts after the tray icon exists, because its callback replaces that icon's
  // menu. The close handler is attached before the bridge starts.
  EXPECT_EQ(fake->calls, (Calls{"app_data_dir", "make_menu", "make_tray_icon", "spawn_update_loop",
                                "get_window main", "on_window_event main", "spawn_bridge_start"}));
  // The configuration was loaded before the menu was built.
  EXPECT_EQ(config::token(), "abc");
  EXPECT_EQ(fake->menus_made[0][3], MenuEntry::item("lan", "LAN mode: ON", false));
  EXPECT_EQ(fake->spec.icon.pixels, fake->pixel);
  EXPECT_EQ(fake->spec.menu->entries(), fake->menus_made[0]);

  // The tray's handlers are the menu's; the update loop's callback rebuilds it.
  fake->calls.clear();
  fake->spec.on_menu_event(app, shell::MenuEvent{"quit"});
  EXPECT_EQ(fake->calls, Calls{"exit 0"});
  // Plays the update loop finding a change: the callback has to reach the tray that setup() stored
  // and give it one new menu.
  recorded.on_change();
  ASSERT_EQ(fake->tray->menus.size(), 1u);

  // The status window now hides when closed.
  fake->calls.clear();
  shell::WindowEvent close{shell::WindowEvent::Kind::close_requested};
  // Goes through the handler that setup() attached to the window, where the close test above calls
  // handle_window_event() directly.
  fake->main->emit(close);
  EXPECT_TRUE(close.prevent_close);
  EXPECT_EQ(fake->calls, Calls{"hide main"});
}

TEST(AppConfig, IdentityWindowIconAndPage) {
  auto built = shell::build_app_config();
  ASSERT_TRUE(built) << built.error;
  const auto& cfg = *built.value;
  EXPECT_EQ(cfg.product_name, "Quillamore Helper");
  EXPECT_EQ(cfg.version, "0.2.20");
  EXPECT_EQ(cfg.semver, (shell::SemVer{0, 2, 20}));
  EXPECT_EQ(cfg.identifier, "app.quillamore.helper");
  EXPECT_EQ(cfg.package_name, "quillamore-helper");

  ASSERT_EQ(cfg.windows.size(), 1u);
  const auto& w = cfg.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quillamore Helper");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(720, 560));
  EXPECT_EQ(w.min_width, 480);
  EXPECT_EQ(w.min_height, 360);
  // The window starts hidden and appears when the tray menu or a left click on the icon asks for
  // it.
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.resizable && w.decorations && w.focus);

  // The index below is built on a width of 512, so a wrong size must end the test before pixels
  // are read.
  ASSERT_EQ(cfg.icon.width, 512u);
  ASSERT_EQ(cfg.icon.height, 512u);
  // Each pixel has 4 bytes with alpha as the last, in rows of 512. For x = 511 and y = 0 the index
  // is 511 * 4 + 3 = 2047.
  auto alpha = [&](std::uint32_t x, std::uint32_t y) { return cfg.icon.pixels[(y * 512 + x) * 4 + 3]; };
  for (auto [x, y] : {std::pair(0u, 0u), {511u, 0u}, {0u, 511u}, {511u, 511u}}) EXPECT_EQ(alpha(x, y), 0);
  EXPECT_EQ(alpha(256, 256), 255);

  ASSERT_EQ(cfg.pages.size(), 1u);
  EXPECT_EQ(cfg.pages[0].path, "/index.html");
  EXPECT_NE(cfg.pages[0].bytes.find("Quillamore Helper"), std::string_view::npos);
  // The view carries its own length, so a NUL in it would mean that something beyond the text,
  // such as a terminator, had been counted in.
  EXPECT_EQ(cfg.pages[0].bytes.find('\0'), std::string_view::npos);
}

TEST(AppConfig, VersionMustBeThreePlainNumbers) {
  EXPECT_EQ(shell::parse_semver("0.2.20"), (shell::SemVer{0, 2, 20}));
  EXPECT_EQ(shell::parse_semver("10.0.1"), (shell::SemVer{10, 0, 1}));
  // Missing or extra parts, leading zeros, signs, blanks, a prefix and a suffix are all refused.
  // The last text begins with 2 to the power of 64, one more than 64 bits can hold, and must be
  // refused and not wrap round to 0.
  for (const char* bad : {"", "1.2", "1.2.3.4", "1.2.3.", ".1.2", "01.2.3", "1.02.3", "+1.2.3", "-1.2.3", "1.2.3-beta",
                          "v1.2.3", "1..3", "1.2. 3", "18446744073709551616.0.0"})
    EXPECT_EQ(shell::parse_semver(bad), std::nullopt) << bad;
}
