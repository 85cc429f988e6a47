#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>

namespace proxy {

// Builds both routers, binds 8765 and 6010, logs the LAN line, starts the
// pattern player and the dead-man loop, and serves both servers. Returns only
// with an error: the text of the failure.
boost::asio::awaitable<std::string> run();

// The bridge start task: start lines, then run(); a failure is printed to
// standard error as "[helper] proxy crashed: {}".
boost::asio::awaitable<void> bridge_start();

}  // namespace proxy
