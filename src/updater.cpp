#include "updater.hpp"

namespace updater {

// The check is not there yet: no newer release is ever known.
UpdateStatus current_status() { return {}; }
boost::asio::awaitable<bool> check_once() { co_return false; }
boost::asio::awaitable<void> spawn_loop(std::function<void()>) { co_return; }

}  // namespace updater
