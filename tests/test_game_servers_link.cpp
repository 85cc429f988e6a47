// The TCode server and the Handy emulator driven by a real web-app client: a
// WebSocket to "/game-link" on a bridge served in the test, which starts and
// stops them and receives what games send.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "governor.hpp"
#include "http/http.hpp"
#include "platform/clock.hpp"
#include "proxy/lovense.hpp"
#include "proxy/run.hpp"
#include "proxy_handy_emu.hpp"
#include "proxy_tcode.hpp"
#include "support/game_link_fixture.hpp"
#include "support/http_client.hpp"
#include "support/tcp_client.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Plays both ends of the TCode server and the Handy emulator: the web app through link_, and a
// game through a TCP or HTTP client. The tests switch a server on over the link, let the game send
// something, and compare the text the link receives. next() takes messages off in order, so each
// one has to be read or it turns up in a later comparison. The clock is frozen, so a TCode tick or
// the dead-man limit comes due when a test advances it.
const std::string TCODE_STOP = R"({"axis":"STOP","pos_pct":0.0,"type":"tcode-cmd"})";
const std::string HANDY_STOP = R"({"kind":"stop","type":"handy-cmd","value":0})";
// The text for error 98 as Linux words it, so these checks are tied to that platform.
const std::string IN_USE = "port_in_use: Address already in use (os error 98)";

class GameServersLink : public GameLinkTest {
 protected:
  void SetUp() override {
    // The base fixture comes first because open_link() needs its bridge. The link is opened last,
    // with the clock already frozen.
    GameLinkTest::SetUp();
    platform::freeze_mono();  // the test moves the coalescer's and the dead-man timer's clock
    proxy::register_deadman_stops();  // as the program's start does
    link_ = open_link();
  }
  void TearDown() override {
    // Both servers survive the end of a link, so they are stopped explicitly, or they would run on
    // into the next test. The base fixture is taken down last.
    proxy_tcode::disable();
    proxy_handy_emu::disable();
    link_.reset();
    GameLinkTest::TearDown();
  }

  // The next messages on the game link, as received.
  std::vector<std::string> next(int n = 1) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      // Waits up to 5000 ms for each message. A closed link puts "<closed>" in the list, so the
      // comparison fails with a readable difference.
      auto m = link_->receive(5000);
      out.push_back(m.closed ? "<closed>" : m.data);
    }
    return out;
  }
  // A failed ASSERT inside a helper leaves the helper only, and the calling test goes on.
  void send(const json& message) { ASSERT_TRUE(link_->send_text(message.dump())); }

  static bool pending(const std::string& axis) {
    auto& slot = proxy_tcode::STATE();
    // The server changes this state while the test reads it, so the lookup needs the lock.
    std::lock_guard lock(slot.mutex);
    return slot.state.pending.contains(axis);
  }

  std::unique_ptr<WsClient> link_;
};

TEST_F(GameServersLink, TCodeGameReachesTheWebApp) {
  send({{"type", "tcode-enable"}, {"port", 0}});
  EXPECT_EQ(next(2), (std::vector<std::string>{TCODE_STOP, R"({"error":null,"listening":true,"port":0,"type":"tcode-status"})"}));
  // The status repeats the 0 that was asked for, so the port to connect to has to come from the
  // server itself.
  const auto tcode_port = proxy_tcode::listening_port();
  ASSERT_NE(tcode_port, 0);

  TcpClient game(tcode_port);
  ASSERT_TRUE(game.ok());
  // The second command is split over two writes, "R0" and "300", and has to be put together again.
  // The first line ends in CR LF and the second in LF alone.
  game.send("L0500I400\r\nR0");
  game.send("300\n");
  // Both axes must be waiting before the clock moves, or the tick could carry just one of them.
  ASSERT_TRUE(eventually([] { return pending("L0") && pending("R0"); }));
  platform::advance_mono(proxy_tcode::TICK_PERIOD);
  auto tick = next(2);
  // The order of the axes within a tick is not part of the check.
  std::sort(tick.begin(), tick.end());
  // The digits are read as a fraction of 9999: 500 counts as 5000, and 5000 / 9999 is 50.005
  // percent. In the same way 300 gives 30.003. I400 becomes dur_ms 400, and without it the value
  // is null.
  EXPECT_EQ(tick, (std::vector<std::string>{
                      R"({"axis":"L0","dur_ms":400,"pos_pct":50.005001068115234,"type":"tcode-cmd"})",
                      R"({"axis":"R0","dur_ms":null,"pos_pct":30.003000259399414,"type":"tcode-cmd"})"}));
  game.send("DStop\n");
  // The stop arrives with the clock standing still, so it does not wait for a tick.
  EXPECT_EQ(next(), std::vector<std::string>{TCODE_STOP});

  send({{"type", "tcode-disable"}});
  EXPECT_EQ(next(2), (std::vector<std::string>{TCODE_STOP, R"({"listening":false,"port":0,"type":"tcode-status"})"}));
  game.close();
  EXPECT_EQ(next(), std::vector<std::string>{TCODE_STOP}) << "a game that outlived the stop still ends with a stop";
}

TEST_F(GameServersLink, HandyGameReachesTheWebApp) {
  send({{"type", "handy-emu-enable"}, {"port", 0}});
  EXPECT_EQ(next(), std::vector<std::string>{R"({"error":null,"listening":true,"port":0,"type":"handy-emu-status"})"});
  const auto handy_port = proxy_handy_emu::listening_port();
  ASSERT_NE(handy_port, 0);

  // The fraction is dropped and not rounded: 55.9 reaches the web app as 55.
  EXPECT_EQ(http_call(handy_port, "PUT", "/api/v2/hamp/velocity", {}, R"({"velocity":55.9})").body, R"({"result":0})");
  EXPECT_EQ(next(), std::vector<std::string>{R"({"kind":"velocity","slide_max":100,"slide_min":0,"type":"handy-cmd","value":55})"});
  EXPECT_EQ(http_call(handy_port, "PUT", "/api/v2/hamp/stop").body, R"({"result":0})");
  EXPECT_EQ(next(), std::vector<std::string>{HANDY_STOP});

  // A velocity left running is stopped by the dead-man check, over the game link.
  http_call(handy_port, "PUT", "/api/v2/hamp/velocity", {}, R"({"velocity":20})");
  // Takes the velocity message off the link, so the next one read is the stop.
  next();
  platform::advance_mono(300s);
  // Called by hand after the clock has moved 300 seconds, so the test needs no real waiting.
  governor::deadman_check();
  EXPECT_EQ(next(), std::vector<std::string>{HANDY_STOP});
  proxy::drain_pending_lovense();

  // The start itself sends nothing to the web app: the next two messages are the stop and the
  // status of the disable.
  http_call(handy_port, "PUT", "/api/v2/hamp/start");
  send({{"type", "handy-emu-disable"}});
  EXPECT_EQ(next(2), (std::vector<std::string>{HANDY_STOP, R"({"listening":false,"port":0,"type":"handy-emu-status"})"}));
}

TEST_F(GameServersLink, PortInUseIsReported) {
  // Port 0 lets the system pick a free port, which stays taken until the listener is closed at the
  // end.
  auto taken = http::bind("127.0.0.1", 0);
  ASSERT_TRUE(taken.listener);
  const auto busy = taken.listener->port();
  const std::string tail = R"(,"port":)" + std::to_string(busy);
  send({{"type", "tcode-enable"}, {"port", busy}});
  // TCode sends its stop before it tries to bind, so it arrives even though the start fails. The
  // Handy emulator sends its status alone.
  EXPECT_EQ(next(2), (std::vector<std::string>{TCODE_STOP, R"({"error":")" + IN_USE + R"(","listening":false)" + tail +
                                                               R"(,"type":"tcode-status"})"}));
  send({{"type", "handy-emu-enable"}, {"port", busy}});
  EXPECT_EQ(next(), std::vector<std::string>{R"({"error":")" + IN_USE + R"(","listening":false)" + tail +
                                             R"(,"type":"handy-emu-status"})"});
  taken.listener->close();
}

TEST_F(GameServersLink, ServersOutliveTheGameLink) {
  send({{"type", "tcode-enable"}, {"port", 0}});
  send({{"type", "handy-emu-enable"}, {"port", 0}});
  // Three messages for two requests: the TCode stop and status, then the Handy status.
  next(3);
  mark();
  link_->close();
  link_.reset();
  // The line shows that the bridge has handled the end of the link. Without the wait the servers
  // could be checked before that.
  ASSERT_TRUE(wait_for_log([](const std::string& m) { return m == "[buttplug] browser /game-link disconnected, shutting server down"; }));
  EXPECT_TRUE(can_connect("127.0.0.1", proxy_tcode::listening_port()));
  EXPECT_TRUE(can_connect("127.0.0.1", proxy_handy_emu::listening_port()));

  // With no web app connected the messages are dropped; the servers work on.
  link_ = open_link();
  auto handy_port = proxy_handy_emu::listening_port();
  EXPECT_EQ(http_call(handy_port, "PUT", "/api/v2/hamp/velocity", {}, R"({"velocity":5})").status, 200);
  // The emulator was not enabled again, yet its message reaches the new link, so it looks up the
  // current link when it sends.
  EXPECT_EQ(next(), std::vector<std::string>{R"({"kind":"velocity","slide_max":100,"slide_min":0,"type":"handy-cmd","value":5})"});
}

}  // namespace
