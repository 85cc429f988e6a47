#include <gio/gio.h>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/main_thread.hpp"

namespace shell::gtk {

namespace {

// Opens the URL with the desktop's handler for its scheme (the default browser
// for https). The URL is handed over as one argument; no shell sees it.
MaybeError launch_default(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return take_error(error);
  return std::nullopt;
}

// A click on a link that would open a new window becomes a call of the
// opener's command, which the page holds no permission for: nothing opens.
constexpr const char* NEW_WINDOW_LINKS = R"JS(
  document.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link || event.defaultPrevented || link.target !== '_blank') return;
    event.preventDefault();
    api.opener.openUrl(link.href).catch(() => {});
  });
)JS";

}  // namespace

Plugin shell_commands_plugin() {
  return Plugin{"shell", R"JS(
  api.shell = {
    open: (path, openWith) => invoke('plugin:shell|open', { path, with: openWith }),
  };
)JS",
                {}};
}

Plugin process_plugin() {
  return Plugin{"process", R"JS(
  api.process = {
    exit: (code = 0) => invoke('plugin:process|exit', { code }),
    relaunch: () => invoke('plugin:process|restart', {}),
  };
)JS",
                {}};
}

Plugin opener_plugin(std::function<MaybeError(const std::string& url)> launch) {
  std::string script = R"JS(
  api.opener = {
    openUrl: (url, openWith) => invoke('plugin:opener|open_url', { url, with: openWith }),
  };
)JS";
  script += NEW_WINDOW_LINKS;
  return Plugin{"opener", script, launch ? std::move(launch) : launch_default};
}

}  // namespace shell::gtk
