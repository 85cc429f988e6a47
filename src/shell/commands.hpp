#pragma once
// The one command the status page may call: open_external.
#include <optional>
#include <string>
#include <string_view>

#include "shell/invoke.hpp"
#include "shell/shell.hpp"

// True when url is longer than origin, begins with it and continues with "/".
bool under_origin(std::string_view url, std::string_view origin);

// True for the web app's origin itself and for every URL under it.
bool open_external_allowed(std::string_view url);

// Opens the URL in the default browser. When that fails, one log line gives
// the URL and the reason, and the opener's error is returned.
shell::MaybeError open_in_browser(const shell::AppHandle& app, const std::string& url);

// Opens an allowed URL in the default browser; otherwise refuses it with
// "refused to open {url}". On an opener failure, its error text.
shell::MaybeError open_external(const shell::AppHandle& app, const std::string& url);

// The program's command handler: serves "open_external" (its argument "url"
// must be a string) and declines every other name.
std::optional<shell::InvokeReply> handle_command(const shell::AppHandle& app, const shell::Invoke& call);
