#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>

namespace proxy {

// Registers what a trip of the dead-man timer stops: intensity 0 down the
// Lovense road, then the Handy emulator's motion.
void register_deadman_stops();

// Builds both routers, binds 8765 and 6010, logs the LAN line, starts the
// pattern player and the dead-man loop (with its stops registered), and
// serves both servers. Returns only with an error: the text of the failure.
boost::asio::awaitable<std::string> run();

// The bridge start task: start lines, then run(); a failure is printed to
// standard error as "[helper] proxy crashed: {}".
boost::asio::awaitable<void> bridge_start();

}  // namespace proxy
