#pragma once
// The update check: reads the release manifest and tells the user of a newer
// release. It never downloads or runs anything.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

// A newer release, when one is known: both texts present, or both absent.
struct UpdateStatus {
  std::optional<std::string> latest_version;
  std::optional<std::string> download_url;
};

// A copy of the process-wide update status.
UpdateStatus current_status();

// One check; true when the update status changed.
boost::asio::awaitable<bool> check_once();

// The update loop: a first check soon after start, then about every six hours;
// calls on_change after a check that changed the status. Never ends on its own.
boost::asio::awaitable<void> spawn_loop(std::function<void()> on_change);

// Major, minor and patch of a release.
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "1.2.3" (each part an optional "+" and decimal digits that fit 32 bits), else nothing.
std::optional<Version> parse_version(std::string_view text);

// The release manifest, "/helper/latest.json" on the release server.
struct Downloads {
  std::string macos;
  std::string windows;
  std::string linux;
};
struct Manifest {
  std::string version;
  Downloads downloads;
};

// Reads a manifest: a JSON object ({"version", "downloads": {"macos", "windows",
// "linux"}}, other keys ignored) or the same records as arrays of their values
// in that order. Refuses a missing key, a key given twice, a value of another
// type and anything but blanks after the value.
struct ManifestResult {
  std::optional<Manifest> manifest;
  std::string error;  // why it does not fit
};
ManifestResult parse_manifest(std::string_view text);

// Compares the manifest's version with the program's, logs the outcome and
// stores or clears the update status; true when the status changed.
bool apply_manifest(const Manifest& manifest);

// Where and how a check fetches the manifest. The program uses the built-in
// values; tests point it at a server of their own.
struct CheckSettings {
  std::string url;                     // the release server's origin + "/helper/latest.json"
  std::optional<std::string> ca_file;  // trusted roots in PEM; nothing: the system's list
  std::chrono::milliseconds timeout{10'000};  // for the whole request, body included
  std::size_t max_body = 1024 * 1024;         // a longer reply is refused unread
};
CheckSettings default_check_settings();
// Replaces the settings that check_once uses (tests); nothing (std::nullopt) restores the built-in ones.
void set_check_settings(std::optional<CheckSettings> settings);

// One check with the given settings. Inside a coroutine, make the task before
// awaiting it (`auto task = check_with(s); co_await std::move(task);`): g++ 12
// may destroy an argument built inside a co_await expression twice.
boost::asio::awaitable<bool> check_with(CheckSettings settings);

// The update loop with its waits and its check replaceable (tests).
struct LoopSchedule {
  std::chrono::milliseconds first_delay{5'000};
  std::chrono::milliseconds period{21'600'000};
};
using LoopWait = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
using LoopCheck = std::function<boost::asio::awaitable<bool>()>;
boost::asio::awaitable<void> run_loop(std::function<void()> on_change, LoopSchedule schedule, LoopWait wait,
                                      LoopCheck check);
// A wait on a timer of the caller's executor.
boost::asio::awaitable<void> timer_wait(std::chrono::milliseconds delay);

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(long status);

// Forgets the known release (tests).
void reset_status();

}  // namespace updater
