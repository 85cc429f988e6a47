// The page's calls: any message text must be answered exactly once, without an
// exception escaping, and only a URL that the open_external rule allows may
// ever reach the browser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/commands.hpp"
#include "shell/invoke.hpp"

namespace {

// A shell that only records what it is asked to open.
class RecordingApp : public shell::App {
 public:
  std::string opened;
  int opens = 0;
  std::shared_ptr<shell::Window> get_window(std::string_view) override { return nullptr; }
  shell::Result<std::shared_ptr<shell::Menu>> make_menu(const std::vector<shell::MenuEntry>&) override {
    std::abort();
  }
  shell::Result<std::shared_ptr<shell::TrayIcon>> make_tray_icon(shell::TrayIconSpec) override { std::abort(); }
  shell::MaybeError open_url(const std::string& url) override {
    opened = url;
    ++opens;
    return std::nullopt;
  }
  void exit(int) override { std::abort(); }
  config::AppDataDir app_data_dir() override { std::abort(); }
  shell::RgbaImage default_window_icon() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto app = std::make_shared<RecordingApp>();
  shell::InvokeReply reply = shell::dispatch_invoke(app, text, handle_command);
  if (app->opens > 1) std::abort();
  if (app->opens == 1) {
    // Opened: it was open_external with an allowed URL, and the call succeeded.
    if (!open_external_allowed(app->opened) || !reply.ok || !reply.value.is_null()) std::abort();
    auto call = shell::parse_invoke(text);
    if (!call || call.value->command != "open_external") std::abort();
  } else if (reply.ok || reply.error.empty()) {
    // Nothing opened: the call failed with a reason.
    std::abort();
  }
  return 0;
}
