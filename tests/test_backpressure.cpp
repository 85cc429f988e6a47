// Peers that stop reading, over real sockets with small receive buffers: the
// queue that feeds them stays within its bound while their sources wait, and
// once they read again every answered command arrives, in order, none lost.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy_buttplug/server.hpp"
#include "proxy_handy_emu.hpp"
#include "support/game_link_fixture.hpp"
#include "support/http_client.hpp"
#include "support/raw_ws.hpp"

namespace {

using nlohmann::json;
using testing_support::eventually;
using testing_support::RawWs;

constexpr int SMALL_RECEIVE_BUFFER = 4096;
constexpr std::size_t LINK_BOUND = 64 * 1024;
constexpr std::size_t GAME_BOUND = 32 * 1024;

// Socket buffers on loopback take a few MiB before a writer waits, so the
// messages here are large, and a few thousand of them fill those and a bound.
const std::string PAD(4000, 'p');

// A frame of `count` VibrateCmd for device `game`, ids from `first` on, each some 4 KB.
std::string vibrate_frame(int game, int first, int count) {
  json frame = json::array();
  for (int i = 0; i < count; ++i)
    frame.push_back({{"VibrateCmd", {{"DeviceIndex", game}, {"Id", first + i}, {"Pad", PAD}}}});
  return frame.dump();
}

// Counts a game's Ok replies on a thread of its own, checking their ids run 0, 1, 2, ...
struct OkCounter {
  explicit OkCounter(RawWs& ws) : thread([this, &ws] {
    while (auto frame = ws.receive(10000)) {
      for (const auto& reply : json::parse(*frame)) {
        if (!reply.contains("Ok")) continue;
        if (reply["Ok"]["Id"] != answered.load()) in_order = false;
        ++answered;
      }
    }
  }) {}
  ~OkCounter() { thread.join(); }
  std::atomic<int> answered{0};
  std::atomic<bool> in_order{true};
  std::thread thread;
};

class Backpressure : public testing_support::GameLinkTest {
 protected:
  void SetUp() override {
    GameLinkTest::SetUp();
    proxy_buttplug::set_queue_limits({.game_link = LINK_BOUND, .game_client = GAME_BOUND});
  }
  void TearDown() override {
    proxy_handy_emu::disable();
    GameLinkTest::TearDown();
  }

  // The game link, with a small receive buffer; current once this returns.
  std::unique_ptr<RawWs> open_raw_link() {
    const auto expected = with_state([](const auto& s) { return s.generation + 1; });
    auto link = std::make_unique<RawWs>(port(), "/game-link" + token_query(), SMALL_RECEIVE_BUFFER);
    EXPECT_TRUE(link->ok());
    const std::string line = "[buttplug] browser /game-link connected (bridge " + std::to_string(expected) + ")";
    EXPECT_TRUE(testing_support::wait_for_log([&](const std::string& m) { return m == line; }));
    return link;
  }
  static json ask(RawWs& link, const json& message) {
    EXPECT_TRUE(link.send_text(message.dump()));
    auto answer = link.receive();
    return answer ? json::parse(*answer) : json("<closed>");
  }
  std::unique_ptr<RawWs> open_raw_game(unsigned short game_port, int receive_buffer = 0) {
    const auto expected = with_state([](const auto& s) { return s.next_client_id + 1; });
    auto game = std::make_unique<RawWs>(game_port, "/", receive_buffer);
    EXPECT_TRUE(game->ok());
    EXPECT_TRUE(eventually([&] { return with_state([](const auto& s) { return s.next_client_id; }) >= expected; }));
    return game;
  }
  static std::size_t link_queued() {
    return with_state([](const auto& s) { return s.browser_tx ? s.browser_tx->queue()->bytes() : 0; });
  }
  static std::size_t game_queued(std::uint64_t client) {
    return with_state([&](const auto& s) {
      auto it = s.clients.find(client);
      return it == s.clients.end() ? 0 : it->second.queue()->bytes();
    });
  }
};

// Two Buttplug games and a Handy game go on while the web app reads nothing:
// the game link's queue fills to its bound and no further, the games are held
// (fewer answered than sent), and once the web app reads, every command that
// was sent arrives, each game's in its order, as many as were answered.
TEST_F(Backpressure, WebAppThatStopsReadingHoldsTheGamesAndLosesNothing) {
  auto link = open_raw_link();
  const unsigned short buttplug_port = testing_support::free_port();
  ASSERT_EQ(ask(*link, {{"type", "enable"}, {"port", buttplug_port}})["listening"], true);
  ASSERT_EQ(ask(*link, {{"type", "handy-emu-enable"}, {"port", 0}})["listening"], true);
  const auto handy_port = proxy_handy_emu::listening_port();

  constexpr int GAMES = 2, FRAMES = 100, PER_FRAME = 10, TOTAL = FRAMES * PER_FRAME;
  constexpr int VELOCITIES = 200;
  std::vector<std::unique_ptr<RawWs>> games;
  std::vector<std::unique_ptr<OkCounter>> oks;
  std::vector<std::thread> senders;
  for (int g = 0; g < GAMES; ++g) games.push_back(open_raw_game(buttplug_port));
  for (int g = 0; g < GAMES; ++g) {
    oks.push_back(std::make_unique<OkCounter>(*games[g]));
    senders.emplace_back([&, g] {
      for (int f = 0; f < FRAMES; ++f) EXPECT_TRUE(games[g]->send_text(vibrate_frame(g, f * PER_FRAME, PER_FRAME)));
    });
  }
  std::atomic<int> handy_answered{0};
  senders.emplace_back([&] {
    for (int v = 0; v < VELOCITIES; ++v) {
      auto r = testing_support::http_call(handy_port, "PUT", "/api/v2/hamp/velocity", {},
                                          json({{"velocity", v % 100}}).dump());
      if (r.status == 200) ++handy_answered;
    }
  });

  ASSERT_TRUE(eventually([] { return link_queued() + 4096 >= LINK_BOUND; }, 20000)) << "the link's queue fills";
  // One source past the bound at most, by one message.
  EXPECT_LE(link_queued(), LINK_BOUND + 8192);
  const int answered_while_held = oks[0]->answered + oks[1]->answered + handy_answered;
  EXPECT_LT(answered_while_held, GAMES * TOTAL + VELOCITIES) << "the games wait";

  std::vector<int> next_id(GAMES, 0);
  int velocities = 0;
  bool velocities_in_order = true;
  while (next_id[0] < TOTAL || next_id[1] < TOTAL || velocities < VELOCITIES) {
    EXPECT_LE(link_queued(), LINK_BOUND + 8192);
    auto text = link->receive(10000);
    ASSERT_TRUE(text) << "lost: " << next_id[0] << ", " << next_id[1] << ", " << velocities;
    auto message = json::parse(*text);
    if (message["type"] == "handy-cmd") {
      velocities_in_order &= message["value"] == velocities % 100;
      ++velocities;
      continue;
    }
    ASSERT_EQ(message["cmd"], "VibrateCmd");
    const int g = message["data"]["DeviceIndex"];
    ASSERT_EQ(message["data"]["Id"], next_id[g]) << "game " << g << " in order, none lost";
    ++next_id[g];
  }
  EXPECT_TRUE(velocities_in_order);
  for (auto& t : senders) t.join();
  for (int g = 0; g < GAMES; ++g) {
    EXPECT_TRUE(eventually([&] { return oks[g]->answered == TOTAL; }, 10000)) << oks[g]->answered;
    EXPECT_TRUE(oks[g]->in_order);
  }
  EXPECT_EQ(handy_answered, VELOCITIES);
  EXPECT_TRUE(link->receive(100) == std::nullopt) << "nothing more than was answered";
  for (auto& game : games) game->shutdown();
  oks.clear();
  games.clear();
  EXPECT_EQ(json::parse(link->receive().value_or("null"))["cmd"], "StopAllDevices");
}

// A game that never reads its replies (device lists of some 8 KB): its own
// queue fills to its bound and no further, it is read no further meanwhile
// (the one command in each of its frames stops reaching the web app), another
// game is answered as before, and once it reads it gets every reply.
TEST_F(Backpressure, GameThatStopsReadingIsReadNoFurtherUntilItDoes) {
  auto link = open_raw_link();
  const unsigned short buttplug_port = testing_support::free_port();
  ASSERT_EQ(ask(*link, {{"type", "enable"}, {"port", buttplug_port}})["listening"], true);
  ASSERT_TRUE(link->send_text(json({{"type", "toy-added"}, {"backend_key", "k"},
                                    {"descriptor", {{"DeviceName", std::string(8000, 'n')}}}}).dump()));
  ASSERT_TRUE(eventually([&] { return with_state([](const auto& s) { return s.devices.size() == 1; }); }));
  const auto stalled_id = with_state([](const auto& s) { return s.next_client_id; });
  auto stalled = open_raw_game(buttplug_port, SMALL_RECEIVE_BUFFER);
  auto other = open_raw_game(buttplug_port);

  constexpr int FRAMES = 40, LISTS = 40;
  std::thread sender([&] {
    for (int f = 0; f < FRAMES; ++f) {
      json frame = json::array();
      for (int i = 0; i < LISTS; ++i) frame.push_back({{"RequestDeviceList", {{"Id", f * (LISTS + 1) + i}}}});
      frame.push_back({{"VibrateCmd", {{"DeviceIndex", 0}, {"Id", f * (LISTS + 1) + LISTS}}}});
      EXPECT_TRUE(stalled->send_text(frame.dump()));
    }
  });
  int delivered = 0;
  auto read_link = [&](int timeout_ms) {
    while (delivered < FRAMES) {
      auto text = link->receive(timeout_ms);
      if (!text) break;
      EXPECT_EQ(json::parse(*text)["data"]["Id"], delivered * (LISTS + 1) + LISTS);
      ++delivered;
    }
  };
  ASSERT_TRUE(eventually([&] { return game_queued(stalled_id) + 8192 >= GAME_BOUND; }, 20000));
  EXPECT_LE(game_queued(stalled_id), GAME_BOUND + 9000) << "past the bound by one reply at most";
  read_link(200);
  EXPECT_LT(delivered, FRAMES) << "the stalled game is held";

  ASSERT_TRUE(other->send_text(R"([{"Ping":{"Id":1}}])"));
  EXPECT_EQ(other->receive().value_or("<none>"), R"([{"Ok":{"Id":1}}])") << "other games are answered as before";

  std::atomic<int> replies{0};
  std::thread reader([&] {
    while (auto frame = stalled->receive(10000)) {
      for (const auto& reply : json::parse(*frame))
        if (reply.begin().value()["Id"] == replies.load()) ++replies;
    }
  });
  while (delivered < FRAMES) {
    const int before = delivered;
    read_link(5000);
    ASSERT_GT(delivered, before) << "delivery resumes once the game reads";
  }
  sender.join();
  EXPECT_TRUE(eventually([&] { return replies == FRAMES * (LISTS + 1); }, 10000)) << "every reply, in order: " << replies;
  stalled->shutdown();
  reader.join();
}

}  // namespace
