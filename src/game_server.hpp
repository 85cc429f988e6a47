#pragma once
// The scaffold of the game-facing servers (Buttplug, TCode, Handy): a listener
// bound on the address LAN mode gives at that moment, one accept loop with one
// back-off and the connection cap derived from the file-handle limit, and a
// stop that frees the port at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config.hpp"
#include "http/http.hpp"

namespace game_server {

// Every IPv4 interface in LAN mode (read at this moment), else loopback.
inline std::string listen_address() { return config::lan_mode() ? "0.0.0.0" : "127.0.0.1"; }

// Whether the server behind the slot (a mutex and a state with `running` and
// `port`) already serves the port.
template <class Slot>
bool serves(Slot& slot, std::uint16_t port) {
  std::lock_guard lock(slot.mutex);
  return slot.state.running && slot.state.port == port;
}

// The pause after a failed accept that would fail again at once (no file
// handle left, say); a failure that concerned only the connection on its way
// in is followed by the next accept at once.
inline constexpr std::chrono::seconds ACCEPT_RETRY_PAUSE{1};

class Listener {
 public:
  // Takes one accepted connection; it runs on in a task of its own, which
  // the server starts on the connection's strand.
  using OnConnection = std::function<void(std::shared_ptr<http::TcpStream>)>;
  struct Setup {
    std::string tag;                                 // starts the log lines: "[tcode]"
    http::PastCap past_cap = http::PastCap::close;  // how a connection past the cap is turned away
    OnConnection on_connection;
  };
  struct Started {
    std::shared_ptr<Listener> listener;  // none when the start failed
    // Then the text for the web app: "port_in_use: {system error}" when the
    // port could not be bound, "start_failed: {reason}" for any other failure.
    std::string error;
  };

  // Binds the port on listen_address() and starts the accept loop. Logs
  // "{tag} server listening on {address}:{port}" with the port asked for, or
  // the failure: "{tag} bind :{port} failed: {system error}", "{tag} start
  // failed: {reason}".
  static Started start(std::uint16_t port, Setup setup);

  // The port bound (the system's choice for port 0).
  std::uint16_t port() const { return port_; }

  // Closes the listening socket (the port is free when this returns) and
  // cancels the accept loop's back-off; the loop ends on its own strand.
  // Connections already open live on.
  void stop();

  Listener(std::shared_ptr<http::Listener> listener, Setup setup);
  ~Listener() { stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The accept loop's state, shared by the loop and stop().
  struct Loop;

 private:
  std::shared_ptr<Loop> loop_;
  std::uint16_t port_;
};

}  // namespace game_server
