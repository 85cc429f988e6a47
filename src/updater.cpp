#include "updater.hpp"

#include <curl/curl.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "debug_text.hpp"
#include "json_strict.hpp"
#include "logger.hpp"
#include "platform/runtime.hpp"
#include "version.hpp"

namespace updater {
namespace {

namespace asio = boost::asio;

// Characters of a reader's description shown in a log line.
constexpr std::size_t ERROR_CHARS = 200;
using nlohmann::json;

struct StatusCell {
  std::mutex mutex;
  UpdateStatus value;
};

StatusCell& UPDATE_STATUS() {
  static StatusCell* cell = new StatusCell();  // never destroyed: a check may end during exit()
  return *cell;
}

// Empty means that check_once uses default_check_settings; a stored value replaces those settings
// as a whole.
struct SettingsCell {
  std::mutex mutex;
  std::optional<CheckSettings> value;
};

SettingsCell& CHECK_SETTINGS() {
  static SettingsCell* cell = new SettingsCell();
  return *cell;
}

// ---- the manifest ----------------------------------------------------------

// A record read from an object or from an array of its values in field order.
class RecordReader {
 public:
  // Keeps a reference to the JSON value, so the parsed document must outlive the reader. The order
  // of `fields` matters: it gives the positions for the array form, so ["a", "b", "c"] read as
  // downloads means macos, windows, linux.
  RecordReader(const json& value, std::string name, std::vector<std::string> fields)
      : value_(value), name_(std::move(name)), fields_(std::move(fields)) {}

  // Checks the record's form; false with the fault in `error`.
  bool check(std::string& error) const {
    // Only missing names are faults in an object; extra ones are ignored. An array has no names to
    // check, so its length must match exactly.
    if (value_.is_object()) {
      for (const auto& f : fields_)
        if (!value_.contains(f)) {
          error = "missing field `" + f + "`";
          return false;
        }
      return true;
    }
    if (value_.is_array()) {
      if (value_.size() != fields_.size()) {
        error = "invalid length " + std::to_string(value_.size()) + ", expected " + name_ + " with " +
                std::to_string(fields_.size()) + " elements";
        return false;
      }
      return true;
    }
    error = "invalid type: " + json_strict::describe(value_) + ", expected " + name_;
    return false;
  }

  // Call only after check() has returned true: at() throws on a missing name or index.
  const json& field(std::size_t i) const { return value_.is_object() ? value_.at(fields_[i]) : value_.at(i); }
  const std::string& field_name(std::size_t i) const { return fields_[i]; }

 private:
  const json& value_;
  std::string name_;
  std::vector<std::string> fields_;
};

// Leaves `out` alone on a fault. The path goes before the field name, so a number in place of the
// Linux link is reported as "downloads.linux: invalid type: ...".
bool read_text(const RecordReader& record, std::size_t i, const std::string& path, std::string& out,
               std::string& error) {
  const json& v = record.field(i);
  if (!v.is_string()) {
    error = path + record.field_name(i) + ": invalid type: " + json_strict::describe(v) + ", expected a string";
    return false;
  }
  out = v.get<std::string>();
  return true;
}

// ---- fetching ----------------------------------------------------------------

void init_curl_once() {
  static std::once_flag once;
  // Checks may run on several threads at once; call_once makes the later ones wait until libcurl's
  // global setup is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One line of text for a log line's hole.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// ClientFailed means the request could not be set up, NoReply that no final reply head came. Reply
// only promises a status: the body counts only when body_ok is true, otherwise `error` says why.
struct Fetch {
  enum class Outcome { ClientFailed, NoReply, Reply };
  Outcome outcome = Outcome::NoReply;
  std::string error;  // client or fetch failure; for a reply, why its body could not be read
  long status = 0;
  bool body_ok = false;
  std::string body;
};

// What the transfer has seen of the current reply.
struct Transfer {
  CURL* handle = nullptr;
  std::size_t max_body = 0;
  bool head_complete = false;  // the head of the latest reply has arrived
  bool has_location = false;   // ... and it named a place to go on to
  long status = 0;
  std::string body;
  bool too_large = false;
};

// Folds only `text`, so the prefix must be given in lower case: "Location: /x" matches
// "location:", but a prefix of "Location:" would match nothing.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// The redirects a check follows. The client would go on after any 3xx reply
// that names a Location; every other one is the answer to the check.
bool followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new reply (after an interim one or a redirect): start over.
    t.head_complete = false;
    t.has_location = false;
    t.status = 0;
    t.body.clear();
    t.too_large = false;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t.status = code;
      t.head_complete = true;
      // Ends the transfer here, before the client could follow the Location.
      if (code >= 300 && code < 400 && t.has_location && !followed_redirect(code)) return 0;
    }
  } else if (starts_with_ci(line, "location:")) {
    t.has_location = true;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // A body of exactly max_body bytes is accepted. With a limit of 10 and 8 bytes held, a chunk of
  // 2 is appended, while a chunk of 3 sets too_large and is not stored.
  if (t.body.size() + n > t.max_body) {
    t.too_large = true;
    return 0;  // ends the transfer
  }
  t.body.append(data, n);
  return n;
}

// A reply head that the client would not follow on to another place.
bool is_final(const Transfer& t) {
  return t.head_complete && !(followed_redirect(t.status) && t.has_location);
}

// Runs one GET of the manifest on the calling thread.
Fetch fetch_manifest(const CheckSettings& settings) {
  init_curl_once();
  Fetch f;
  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    f.outcome = Fetch::Outcome::ClientFailed;
    f.error = "could not create the HTTPS client";
    return f;
  }
  // libcurl keeps plain pointers to this object and to errbuf, so both must stay in place until
  // the handle is cleaned up.
  Transfer t;
  t.handle = handle;
  t.max_body = settings.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string user_agent = std::string("QuillamoreHelper/") + app::VERSION;

  CURLcode set = CURLE_OK;
  // Once one option fails, the rest are skipped and `set` keeps the first error, so a single test
  // after the list is enough. curl_easy_setopt is variadic and converts nothing, which is why
  // numbers are passed as long.
  auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(handle, option, value);
  };
  opt(CURLOPT_ERRORBUFFER, errbuf);
  opt(CURLOPT_URL, settings.url.c_str());
  opt(CURLOPT_HTTPGET, 1L);
  opt(CURLOPT_USERAGENT, user_agent.c_str());
  // Keeps libcurl from using signals for its timeouts, which would not suit a transfer on a worker
  // thread.
  opt(CURLOPT_NOSIGNAL, 1L);
  // Limits the whole transfer, redirects included, not each single request.
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, 10L);
  // The manifest only ever comes over HTTPS, redirects included.
  opt(CURLOPT_PROTOCOLS_STR, "https");
  // A redirect to a plain http address ends the transfer with CURLE_UNSUPPORTED_PROTOCOL, which is
  // treated below as no reply.
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.ca_file) {
    opt(CURLOPT_CAINFO, settings.ca_file->c_str());
    // Drops the default certificate directory, so that trust rests on ca_file.
    opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &t);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, &t);
  if (set != CURLE_OK) {
    f.outcome = Fetch::Outcome::ClientFailed;
    f.error = one_line(errbuf[0] != 0 ? errbuf : curl_easy_strerror(set));
    curl_easy_cleanup(handle);
    return f;
  }

  CURLcode rc = curl_easy_perform(handle);
  // libcurl may leave errbuf empty, hence the fallback to the general text for the code.
  std::string detail = one_line(errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  curl_easy_cleanup(handle);

  // A transfer that broke off after its final head still counts as a reply: a timeout in the
  // middle of a 200's body gives status 200 with body_ok false. Faults in following redirects are
  // excluded, because the head seen last is then not the answer.
  bool redirect_fault = rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_UNSUPPORTED_PROTOCOL;
  if (redirect_fault || !is_final(t)) {
    f.outcome = Fetch::Outcome::NoReply;
    f.error = rc == CURLE_OK ? "the server sent no reply" : detail;
    return f;
  }
  f.outcome = Fetch::Outcome::Reply;
  f.status = t.status;
  // Tested before rc: on_body's return of 0 makes libcurl report a write error, and that text
  // would hide the real reason.
  if (t.too_large) {
    f.error = "the manifest is larger than " + std::to_string(settings.max_body) + " bytes";
  } else if (rc != CURLE_OK) {
    f.error = detail;
  } else {
    f.body_ok = true;
    f.body = std::move(t.body);
  }
  return f;
}

}  // namespace

// ---- versions ----------------------------------------------------------------

std::optional<Version> parse_version(std::string_view text) {
  std::uint32_t parts[3] = {0, 0, 0};
  std::size_t index = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (index >= 3) return std::nullopt;
    // from_chars does not take a leading plus, so one is removed here: "+1" reads as 1, while "+"
    // becomes empty and "++1" fails the digit test.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    // Digits alone can still overflow: 4294967296 does not fit 32 bits, so from_chars reports an
    // error and the text is refused.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[index]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    ++index;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (index != 3) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

// ---- the manifest ----------------------------------------------------------

ManifestResult parse_manifest(std::string_view text) {
  // `manifest` is set only after each field has been read, so a result holds either a complete
  // manifest or an error.
  ManifestResult r;
  json_strict::Options options;
  options.unique_keys_at_every_depth = true;
  auto parsed = json_strict::parse(text, options);
  if (!parsed.value) {
    r.error = parsed.error;
    return r;
  }
  RecordReader top(*parsed.value, "struct Manifest", {"version", "downloads"});
  Manifest m;
  if (!top.check(r.error) || !read_text(top, 0, "", m.version, r.error)) return r;
  // All three links must be present as strings, although apply_manifest uses only the Linux one.
  RecordReader downloads(top.field(1), "struct Downloads", {"macos", "windows", "linux"});
  if (!downloads.check(r.error)) {
    r.error = "downloads: " + r.error;
    return r;
  }
  if (!read_text(downloads, 0, "downloads.", m.downloads.macos, r.error) ||
      !read_text(downloads, 1, "downloads.", m.downloads.windows, r.error) ||
      !read_text(downloads, 2, "downloads.", m.downloads.linux, r.error))
    return r;
  r.manifest = std::move(m);
  return r;
}

// ---- the update status -------------------------------------------------------

UpdateStatus current_status() {
  StatusCell& cell = UPDATE_STATUS();
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

void reset_status() {
  StatusCell& cell = UPDATE_STATUS();
  std::lock_guard lock(cell.mutex);
  cell.value = {};
}

bool apply_manifest(const Manifest& manifest) {
  auto latest = parse_version(manifest.version);
  auto current = parse_version(app::VERSION);
  StatusCell& cell = UPDATE_STATUS();
  if (latest && current && *latest > *current) {
    logger::write_line("[updater] new release v" + debug_text::snippet(manifest.version) + " available, download " +
                       debug_text::snippet(manifest.downloads.linux));
    std::lock_guard lock(cell.mutex);
    bool changed = !cell.value.latest_version || *cell.value.latest_version != manifest.version;
    cell.value.latest_version = manifest.version;
    cell.value.download_url = manifest.downloads.linux;
    return changed;
  }
  logger::write_line(std::string("[updater] up to date (current ") + app::VERSION + ", latest " +
                     debug_text::snippet(manifest.version) + ")");
  std::lock_guard lock(cell.mutex);
  bool changed = cell.value.latest_version.has_value();
  cell.value = {};
  return changed;
}

// ---- one check -----------------------------------------------------------------

CheckSettings default_check_settings() {
  CheckSettings s;
  s.url = std::string(app::RELEASE_ORIGIN) + "/helper/latest.json";
  return s;
}

void set_check_settings(std::optional<CheckSettings> settings) {
  SettingsCell& cell = CHECK_SETTINGS();
  std::lock_guard lock(cell.mutex);
  cell.value = std::move(settings);
}

// The views point to string literals, so they stay valid for good. A code without a case, such as
// 306, gets the default text.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

asio::awaitable<bool> check_with(CheckSettings settings) {
  auto job = [settings = std::move(settings)] { return fetch_manifest(settings); };
  Fetch f = co_await runtime::run_blocking(job);
  switch (f.outcome) {
    case Fetch::Outcome::ClientFailed:
      logger::write_line("[updater] client build failed: " + f.error);
      co_return false;
    case Fetch::Outcome::NoReply:
      logger::write_line("[updater] manifest fetch failed: " + f.error);
      co_return false;
    case Fetch::Outcome::Reply: break;
  }
  if (f.status < 200 || f.status > 299) {
    char code[8];
    std::snprintf(code, sizeof code, "%03ld", f.status);
    logger::write_line("[updater] manifest returned HTTP " + std::string(code) + " " +
                       std::string(reason_phrase(f.status)));
    co_return false;
  }
  if (!f.body_ok) {
    logger::write_line("[updater] manifest parse failed: " + f.error);
    co_return false;
  }
  ManifestResult parsed = parse_manifest(f.body);
  if (!parsed.manifest) {
    // The reader's description may quote the manifest's own bytes.
    logger::write_line("[updater] manifest parse failed: " + debug_text::shortened(parsed.error, ERROR_CHARS));
    co_return false;
  }
  co_return apply_manifest(*parsed.manifest);
}

// Not a coroutine itself: it hands its settings to check_with by value outside
// any co_await (see the note on g++ 12 in platform/runtime.hpp).
asio::awaitable<bool> check_once() {
  CheckSettings settings = default_check_settings();
  {
    SettingsCell& cell = CHECK_SETTINGS();
    // The lock ends with this block, before any fetch begins. The settings are copied when
    // check_once is called, so a later set_check_settings does not affect a check already created.
    std::lock_guard lock(cell.mutex);
    if (cell.value) settings = *cell.value;
  }
  return check_with(std::move(settings));
}

// ---- the loop ------------------------------------------------------------------

asio::awaitable<void> timer_wait(std::chrono::milliseconds delay) {
  // The timer lives in the coroutine frame, so it outlasts the suspension; it uses the executor
  // the coroutine runs on.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// The parameters are taken by value because the coroutine frame must own them after the caller has
// returned. The wait and the check are passed in, so a caller can drive the loop with its own. The
// loop has no exit of its own.
asio::awaitable<void> run_loop(std::function<void()> on_change, LoopSchedule schedule, LoopWait wait,
                               LoopCheck check) {
  for (;;) {
    co_await wait(schedule.first_delay);
    bool changed = co_await check();
    // Testing on_change allows an empty callback, whose call would throw std::bad_function_call.
    if (changed && on_change) on_change();
    co_await wait(schedule.period);
  }
}

asio::awaitable<void> spawn_loop(std::function<void()> on_change) {
  return run_loop(std::move(on_change), LoopSchedule{}, &timer_wait, &check_once);
}

}  // namespace updater
