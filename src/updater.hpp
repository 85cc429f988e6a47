#pragma once
// The update check: reads the release manifest and tells the user of a newer
// release. It never downloads or runs anything.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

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

}  // namespace updater
