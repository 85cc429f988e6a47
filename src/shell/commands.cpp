/*
 * Carries a page's call through to the browser: handle_command checks the shape of the arguments,
 * open_external checks the origin, and open_in_browser launches and logs a failure. An error from
 * any step travels back up as text and becomes the failure reply.
 */
#include "shell/commands.hpp"

#include "debug_text.hpp"
#include "json_strict.hpp"
#include "logger.hpp"
#include "version.hpp"

namespace {

// How much of a URL a log line shows.
constexpr std::size_t URL_SNIPPET_BYTES = 200;

// The opener's error on one line.
std::string one_line(std::string text) {
  // The cast keeps UTF-8 bytes from 0x80 up, negative where char is signed, from being blanked as
  // control characters.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return text;
}

}  // namespace

bool under_origin(std::string_view url, std::string_view origin) {
  return url.size() > origin.size() && url.starts_with(origin) && url[origin.size()] == '/';
}

bool open_external_allowed(std::string_view url) {
  return url == app::WEB_APP_ORIGIN || under_origin(url, app::WEB_APP_ORIGIN);
}

shell::MaybeError open_in_browser(const shell::AppHandle& app, const std::string& url) {
  // No origin check happens here; open_external does it beforehand.
  auto error = app->open_url(url);
  if (error)
    logger::write_line("[helper] could not open " + debug_text::quoted(debug_text::utf8_prefix(url, URL_SNIPPET_BYTES)) + ": " +
                       one_line(*error));
  return error;
}

shell::MaybeError open_external(const shell::AppHandle& app, const std::string& url) {
  if (!open_external_allowed(url)) return "refused to open " + url;
  return open_in_browser(app, url);
}

std::optional<shell::InvokeReply> handle_command(const shell::AppHandle& app, const shell::Invoke& call) {
  if (call.command != "open_external") return std::nullopt;
  auto url = call.args.find("url");
  if (url == call.args.end())
    return shell::InvokeReply::failure("invalid args for command open_external: missing required key url");
  // get<std::string>() below would throw on another JSON type.
  if (!url->is_string())
    return shell::InvokeReply::failure("invalid args for command open_external: url: invalid type: " +
                                       json_strict::describe(*url) + ", expected a string");
  if (auto error = open_external(app, url->get<std::string>())) return shell::InvokeReply::failure(*error);
  return shell::InvokeReply::success(nullptr);
}
