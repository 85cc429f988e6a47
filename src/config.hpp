#pragma once
// The persisted configuration: pairing token, LAN mode and the detailed-logging window.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace config {

struct HelperConfig {
  std::string token;
  bool lan_mode = false;
  std::uint64_t debug_log_until = 0;
};

// The per-user application data folder: the application identifier under
// XDG_DATA_HOME when that is an absolute path, else under ~/.local/share.
// On failure, the reason (no home folder).
struct AppDataDir {
  std::optional<std::filesystem::path> path;
  std::string error;
};
AppDataDir resolve_app_data_dir();

// Loads "helper-config.json" from the folder, or creates it with a new token.
void init(const std::filesystem::path& folder);

bool lan_mode();
std::string token();
bool debug_logging_active();
HelperConfig snapshot();

// Stores the flag, writes the file (when a path is set) and logs. When the
// file could not be written, *write_error (if given) gets the reason; the
// change then lives in memory only.
void set_lan_mode(bool enabled, std::string* write_error = nullptr);
// Opens (minutes > 0, at most 120) or closes (0) the window; returns its end
// in Unix seconds. A failed write is reported as for set_lan_mode.
std::uint64_t set_debug_logging(std::uint64_t minutes, std::string* write_error = nullptr);

// The configured file path, when config::init has set one.
std::optional<std::filesystem::path> config_path();

// Reading and writing the file (exposed for tests).
std::optional<HelperConfig> parse_config(std::string_view text);
std::string to_pretty_json(const HelperConfig& cfg);
// Writes the record, logging a failure; answers the failure's reason (the
// system's error text), or nothing when the file was written.
std::optional<std::string> write_to_disk(const std::filesystem::path& path, const HelperConfig& cfg);
void restrict_to_owner(const std::filesystem::path& path, mode_t mode);
std::string new_token();

// Tests only: forgets the loaded record and the file's path, as before config::init.
void reset_for_test();

}  // namespace config
