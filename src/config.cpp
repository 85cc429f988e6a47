#include "config.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "json_strict.hpp"
#include "logger.hpp"
#include "platform/clock.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "version.hpp"

namespace config {
namespace {

namespace fs = std::filesystem;

constexpr const char* FILE_NAME = "helper-config.json";
constexpr std::uint64_t MAX_WINDOW_MINUTES = 120;

struct ConfigCell {
  std::mutex mutex;
  HelperConfig value;
};

ConfigCell& CONFIG() {
  static ConfigCell* cell = new ConfigCell();  // never destroyed: tasks may outlive exit()
  return *cell;
}

// Set once by config::init; while unset nothing is written.
struct PathCell {
  std::mutex mutex;
  std::optional<fs::path> value;
};

PathCell& CONFIG_PATH() {
  static PathCell* cell = new PathCell();
  return *cell;
}

// Writers of the file take turns; the setters take their copy of the record
// while holding it, so the last write always carries the newest record.
std::mutex& WRITE_LOCK() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::string os_error(int err) { return platform::os_error_text(err); }

// Reads the three fields straight from the parser's events, as an object
// (any key order, other keys ignored whatever they hold, no key twice) or as
// an array [token, lan_mode, debug_log_until?].
class ConfigReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<HelperConfig> result() const {
    if (array_form_) {
      if (index_ < 2) return std::nullopt;
    } else if (!token_ || !lan_mode_) {
      return std::nullopt;
    }
    return HelperConfig{*token_, *lan_mode_, until_.value_or(0)};
  }

  bool null() override { return other_value(); }
  bool boolean(bool v) override {
    if (depth_ != 1) return depth_ > 1;
    int f = next_field();
    if (f == LAN_MODE) lan_mode_ = v;
    return f == LAN_MODE || f == IGNORED;
  }
  bool number_integer(number_integer_t) override { return other_value(); }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ != 1) return depth_ > 1;
    int f = next_field();
    if (f == UNTIL) until_ = v;
    return f == UNTIL || f == IGNORED;
  }
  bool number_float(number_float_t, const string_t&) override { return other_value(); }
  bool string(string_t& v) override {
    if (depth_ != 1) return depth_ > 1;
    int f = next_field();
    if (f == TOKEN) token_ = std::move(v);
    return f == TOKEN || f == IGNORED;
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    if (!keys_.insert(k).second) return false;
    field_ = k == "token" ? TOKEN : k == "lan_mode" ? LAN_MODE : k == "debug_log_until" ? UNTIL : IGNORED;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum { TOKEN = 0, LAN_MODE = 1, UNTIL = 2, IGNORED = 3, BAD = 4 };

  std::size_t depth_ = 0;
  bool array_form_ = false;
  std::size_t index_ = 0;
  int field_ = IGNORED;
  std::set<std::string> keys_;
  std::optional<std::string> token_;
  std::optional<bool> lan_mode_;
  std::optional<std::uint64_t> until_;

  // The field that the value now starting at the top level fills.
  int next_field() {
    if (!array_form_) return field_;
    if (index_ > UNTIL) return BAD;
    return static_cast<int>(index_++);
  }
  // A value that fits none of the fields: fine only where it is ignored.
  bool other_value() {
    if (depth_ != 1) return depth_ > 1;
    return next_field() == IGNORED;
  }
  bool open(bool array) {
    if (depth_ == 0) {
      array_form_ = array;
    } else if (depth_ == 1 && next_field() != IGNORED) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
};

std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Temporary copies of a file are named ".{name}.tmp-{pid}-{n}" in its folder.
std::string temporary_prefix(const fs::path& path) {
  std::string prefix = ".";  // appended, not "." + name: g++ 12 warns about that form (-Wrestrict)
  prefix.append(path.filename().string()).append(".tmp-");
  return prefix;
}

// Whether a process with this id is running (ours included).
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The process id of a temporary name's rest "{pid}-{n}", both decimal; nothing for other names.
std::optional<pid_t> temporary_owner(std::string_view rest) {
  auto decimal = [](std::string_view t) {
    return !t.empty() && t.size() <= 9 && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || !decimal(rest.substr(0, dash)) || !decimal(rest.substr(dash + 1)))
    return std::nullopt;
  const long pid = std::stol(std::string(rest.substr(0, dash)));
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Removes temporary copies of the file that a write left behind when it was
// killed (each a whole copy of the pairing token). A copy of another running
// process is kept: that process may be writing it at this moment. Our own are
// all stale, since no write of ours is under way (the caller holds WRITE_LOCK).
void remove_stale_temporaries(const fs::path& path) {
  const std::string prefix = temporary_prefix(path);
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    auto owner = temporary_owner(std::string_view(name).substr(prefix.size()));
    if (!owner || (*owner != ::getpid() && process_alive(*owner))) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
  }
}

// Narrows an existing file and its folder that others can read to the bits a
// write would give them.
void tighten_existing(const fs::path& path) {
  for (const auto& [target, mode] : {std::pair{path.parent_path(), mode_t{0700}}, std::pair{path, mode_t{0600}}}) {
    if (target.empty()) continue;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && (st.st_mode & 077) != 0) restrict_to_owner(target, mode);
  }
}

// Puts the text in place of the file through a private temporary file in the
// same folder: readers see the old file or the new one, never a part, and the
// token is never readable by others. Returns 0 or the errno of the failure.
int replace_file(const fs::path& path, const std::string& text) {
  static std::atomic<unsigned> counter{0};
  const fs::path parent = path.parent_path();
  const std::string stem = temporary_prefix(path) + std::to_string(::getpid()) + "-";
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = parent / (stem + std::to_string(counter++));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return errno;
  }

  int err = 0;
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0 && err == 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return err;
  }

  // Make the rename itself durable; a failure here loses nothing already written.
  int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

// Caller holds WRITE_LOCK. Answers the reason of a failure.
std::optional<std::string> write_locked(const fs::path& path, const HelperConfig& cfg) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    restrict_to_owner(parent, 0700);
  }

  std::string text;
  try {
    text = to_pretty_json(cfg);
  } catch (const std::exception& e) {
    std::string why = e.what();
    // nlohmann prefixes "[json.exception.type_error.316] "; keep the description.
    if (auto pos = why.find("] "); why.rfind("[json.exception", 0) == 0 && pos != std::string::npos)
      why = why.substr(pos + 2);
    logger::write_line("[config] serialize failed: " + why);
    return why;
  }

  if (int err = replace_file(path, text); err != 0) {
    std::string why = os_error(err);
    logger::write_line("[config] write failed: " + why);
    return why;
  }
  restrict_to_owner(path, 0600);
  return std::nullopt;
}

// Writes the current record to the configured file, if there is one; a
// failure's reason goes to *write_error when asked for.
void persist(std::string* write_error) {
  auto path = config_path();
  if (!path) return;
  std::lock_guard write(WRITE_LOCK());
  auto failure = write_locked(*path, snapshot());
  if (failure && write_error) *write_error = std::move(*failure);
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

AppDataDir resolve_app_data_dir() {
  if (const char* data = std::getenv("XDG_DATA_HOME")) {
    fs::path base(data);
    if (base.is_absolute()) return {base / app::IDENTIFIER, {}};
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {std::nullopt, "no home directory found"};
  return {fs::path(home) / ".local" / "share" / app::IDENTIFIER, {}};
}

void init(const fs::path& folder) {
  const fs::path path = folder / FILE_NAME;
  {
    PathCell& cell = CONFIG_PATH();
    std::lock_guard lock(cell.mutex);
    if (!cell.value) cell.value = path;
  }

  {
    std::lock_guard write(WRITE_LOCK());
    remove_stale_temporaries(path);
  }

  HelperConfig cfg;
  std::optional<HelperConfig> loaded;
  if (auto text = read_file(path)) loaded = parse_config(*text);
  if (loaded) cfg = std::move(*loaded);

  if (!cfg.token.empty()) {
    logger::write_line(std::string("[config] loaded helper config (lan_mode=") + bool_text(cfg.lan_mode) + ")");
    // A file that is not rewritten keeps its bits; the token must not stay readable by others.
    tighten_existing(path);
  } else {
    cfg.token = new_token();
    logger::write_line("[config] first run: generated a new pairing token");
    write_to_disk(path, cfg);
  }
  // Whatever a request does with the token, no log line shows it.
  logger::set_secret(cfg.token);

  ConfigCell& cell = CONFIG();
  std::lock_guard lock(cell.mutex);
  cell.value = std::move(cfg);
}

bool lan_mode() {
  ConfigCell& cell = CONFIG();
  std::lock_guard lock(cell.mutex);
  return cell.value.lan_mode;
}

std::string token() {
  ConfigCell& cell = CONFIG();
  std::lock_guard lock(cell.mutex);
  return cell.value.token;
}

bool debug_logging_active() {
  ConfigCell& cell = CONFIG();
  std::lock_guard lock(cell.mutex);
  return platform::unix_seconds() < cell.value.debug_log_until;
}

HelperConfig snapshot() {
  ConfigCell& cell = CONFIG();
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

void set_lan_mode(bool enabled, std::string* write_error) {
  {
    ConfigCell& cell = CONFIG();
    std::lock_guard lock(cell.mutex);
    cell.value.lan_mode = enabled;
  }
  persist(write_error);
  logger::write_line(std::string("[config] lan_mode set to ") + bool_text(enabled) + " (applies on next restart)");
}

std::uint64_t set_debug_logging(std::uint64_t minutes, std::string* write_error) {
  std::uint64_t until = minutes == 0 ? 0 : platform::unix_seconds() + std::min(minutes, MAX_WINDOW_MINUTES) * 60;
  {
    ConfigCell& cell = CONFIG();
    std::lock_guard lock(cell.mutex);
    cell.value.debug_log_until = until;
  }
  persist(write_error);
  logger::write_line(std::string("[config] request-body logging ") + (until != 0 ? "enabled" : "disabled"));
  return until;
}

std::optional<fs::path> config_path() {
  PathCell& cell = CONFIG_PATH();
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

std::optional<HelperConfig> parse_config(std::string_view text) {
  ConfigReader reader;
  if (!json_strict::sax_parse(text, reader, /*allow_trailing=*/false)) return std::nullopt;
  return reader.result();
}

std::string to_pretty_json(const HelperConfig& cfg) {
  nlohmann::ordered_json doc;
  doc["token"] = cfg.token;
  doc["lan_mode"] = cfg.lan_mode;
  doc["debug_log_until"] = cfg.debug_log_until;
  return doc.dump(2);
}

std::optional<std::string> write_to_disk(const fs::path& path, const HelperConfig& cfg) {
  std::lock_guard write(WRITE_LOCK());
  return write_locked(path, cfg);
}

void restrict_to_owner(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    int err = errno;
    logger::write_line("[config] could not restrict " + path.string() + ": " + os_error(err));
  }
}

std::string new_token() {
  static constexpr char HEX[] = "0123456789abcdef";
  auto bytes = platform::random_bytes(32);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += HEX[b >> 4];
    out += HEX[b & 0x0F];
  }
  return out;
}

void reset_for_test() {
  logger::set_secret({});
  {
    ConfigCell& cell = CONFIG();
    std::lock_guard lock(cell.mutex);
    cell.value = HelperConfig{};
  }
  PathCell& cell = CONFIG_PATH();
  std::lock_guard lock(cell.mutex);
  cell.value.reset();
}

}  // namespace config
