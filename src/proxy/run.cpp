#include "proxy/run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdio>

#include "config.hpp"
#include "governor.hpp"
#include "logger.hpp"
#include "platform/local_ip.hpp"
#include "platform/runtime.hpp"
#include "proxy/lovense.hpp"
#include "proxy/pattern_player.hpp"
#include "proxy/routers.hpp"
#include "proxy_handy_emu.hpp"
#include "version.hpp"

namespace proxy {

namespace asio = boost::asio;

void register_deadman_stops() {
  governor::set_stop_actions({[] { forward(0); }, proxy_handy_emu::force_stop});
}

asio::awaitable<std::string> run() {
  auto bridge = bridge_router();
  auto bound_bridge = http::bind("127.0.0.1", app::BRIDGE_PORT);
  if (!bound_bridge.listener) co_return bound_bridge.error;
  logger::write_line("[helper] http bridge listening on " + bound_bridge.listener->local_address());

  auto lovense = lovense_router();
  auto bound_lovense = http::bind(config::lan_mode() ? "0.0.0.0" : "127.0.0.1", app::LOVENSE_PORT);
  if (!bound_lovense.listener) {
    // Nothing serves the bridge's socket yet: dropping it closes the port at once.
    bound_bridge.listener.reset();
    co_return bound_lovense.error;
  }
  logger::write_line("[helper] lovense emulator listening on " + bound_lovense.listener->local_address());

  if (config::lan_mode()) {
    auto ip = platform::local_ipv4().value_or("127.0.0.1");
    logger::write_line("[helper] LAN mode ON, VR games can reach " + ip + ":" + std::to_string(app::LOVENSE_PORT));
  } else {
    logger::write_line("[helper] LAN mode OFF, emulators are localhost-only");
  }

  runtime::spawn(pattern_v2_tick(), "pattern player");
  register_deadman_stops();
  runtime::spawn(governor::deadman_loop(), "dead-man loop");

  // The HTTP servers only end when their listeners close; serve both together.
  using namespace asio::experimental::awaitable_operators;
  co_await (http::serve(bound_bridge.listener, bridge) || http::serve(bound_lovense.listener, lovense));
  bound_bridge.listener->close();
  bound_lovense.listener->close();
  co_return std::string("server stopped");
}

asio::awaitable<void> bridge_start() {
  logger::write_line(std::string("[helper] starting v") + app::VERSION);
  if (auto path = logger::log_file_path()) logger::write_line("[helper] log file: " + path->string());
  std::string error = co_await run();
  std::fprintf(stderr, "[helper] proxy crashed: %s\n", error.c_str());
  std::fflush(stderr);
}

}  // namespace proxy
