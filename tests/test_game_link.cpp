// The web app's game link: its dispatch table and port rules, the status
// messages, the switching of the Buttplug server, and what happens when a
// newer connection replaces an older one or the current one ends.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config.hpp"
#include "support/game_link_fixture.hpp"
#include "support/http_client.hpp"

namespace {

using nlohmann::json;
using testing_support::can_connect;
using testing_support::eventually;
using testing_support::free_port;
using testing_support::GameLinkTest;
using testing_support::WsClient;

// Plays the web app on "/game-link" and, where needed, a game on the Buttplug port, then checks
// answers, log lines and open ports. Most tests call mark(), act, and compare the lines logged
// since. Messages are read in order, so an unexpected one shifts the next comparison and fails it.
// A message that gets no answer is followed by polling the shared state through with_state(). The
// two functions that read a message's type and port are also called directly, without a
// connection.
bool logged(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A socket that holds the port in the listening state.
struct HeldPort {
  // Owned by this object and closed by its destructor.
  int fd = -1;
  // The port really held, which differs from the wanted one when that was 0.
  unsigned short port = 0;
  explicit HeldPort(unsigned short wanted = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wanted);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    // Reads the address back from the socket, the one way to learn which port was picked for 0.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Frees the port, so the object has to live until the last check that needs it taken.
  ~HeldPort() { ::close(fd); }
};

// A port that is missing, negative, text or null gives the fallback. "-0" does too, since the
// parser stores it as a signed number. Other whole numbers keep their low 16 bits: 77777 - 65536 =
// 12241, 70000 - 65536 = 4464, and the largest 64-bit value gives 65535. 0 is a value of its own
// and does not mean "missing". A type that is missing or no string, or a message that is no
// object, reads as "", and the case of the letters is kept.
TEST(GameLinkMessages, TypeAndPortReading) {
  struct Case {
    const char* message;
    const char* type;
    std::uint16_t port;  // with the fallback 12345
  };
  const Case cases[] = {
      {R"({"type":"enable","port":4000})", "enable", 4000},
      {R"({"type":"enable"})", "enable", 12345},
      {R"({"type":"enable","port":12345.0})", "enable", 12345},
      {R"({"type":"enable","port":-1})", "enable", 12345},
      {R"({"type":"enable","port":-0})", "enable", 12345},
      {R"({"type":"enable","port":"4000"})", "enable", 12345},
      {R"({"type":"enable","port":77777})", "enable", 12241},
      {R"({"type":"enable","port":70000})", "enable", 4464},
      {R"({"type":"enable","port":0})", "enable", 0},
      {R"({"type":"enable","port":18446744073709551615})", "enable", 65535},
      {R"({"type":"enable","port":null})", "enable", 12345},
      {R"({"port":4000})", "", 4000},
      {R"({"type":7})", "", 12345},
      {R"([{"type":"enable"}])", "", 12345},
      {R"("enable")", "", 12345},
      {R"({"type":"Enable"})", "Enable", 12345},
  };
  // Both readers run on each row, which shows that they don't depend on each other: {"port":4000}
  // has no type but still yields 4000.
  for (const auto& c : cases) {
    auto v = json::parse(c.message);
    EXPECT_EQ(proxy_buttplug::browser_msg_type(v), c.type) << c.message;
    EXPECT_EQ(proxy_buttplug::browser_port(v, 12345), c.port) << c.message;
  }
}

// Seven messages go out and four lines are logged. The three without a usable type are logged as
// "", "reboot" by its name. The text that is no JSON and the two toy-removed messages without a
// string key leave no line.
TEST_F(GameLinkTest, UnknownMessagesAreLoggedAndNotAnswered) {
  auto link = open_link();
  mark();
  for (const char* text : {R"({"port":1})", R"({"type":3})", R"([1,2])", R"({"type":"reboot"})", "not json",
                           R"({"type":"toy-removed","backend_key":5})", R"({"type":"toy-removed"})"})
    ASSERT_TRUE(link->send_text(text));
  // The answer to the next message is the first thing that arrives.
  EXPECT_EQ(exchange(*link, {{"type", "disable"}}),
            json({{"listening", false}, {"port", 0}, {"type", "server-status"}}));
  EXPECT_EQ(messages_since(), (std::vector<std::string>{"[buttplug] unknown browser msg type: \"\"",
                                                        "[buttplug] unknown browser msg type: \"\"",
                                                        "[buttplug] unknown browser msg type: \"\"",
                                                        "[buttplug] unknown browser msg type: \"reboot\""}));
}

TEST_F(GameLinkTest, TcodeAndHandySwitchesAnswerWithTheirStatus) {
  auto link = open_link();
  // The ports the messages name are held, so each start fails and its answer
  // shows the port that was read.
  HeldPort tcode_default(12500), cut(4464), handy_default(8090);
  const std::string in_use = "port_in_use: Address already in use (os error 98)";
  // Comes before the TCode status on enable and on disable, even though no TCode server is
  // running. The Handy answers below have no such stop.
  const json tcode_stop = {{"axis", "STOP"}, {"pos_pct", 0.0}, {"type", "tcode-cmd"}};
  struct Case {
    json message;
    std::vector<json> answers;
  };
  const Case cases[] = {
      {{{"type", "tcode-enable"}},
       {tcode_stop, {{"error", in_use}, {"listening", false}, {"port", 12500}, {"type", "tcode-status"}}}},
      {{{"type", "tcode-enable"}, {"port", 70000}},
       {tcode_stop, {{"error", in_use}, {"listening", false}, {"port", 4464}, {"type", "tcode-status"}}}},
      {{{"type", "tcode-disable"}}, {tcode_stop, {{"listening", false}, {"port", 0}, {"type", "tcode-status"}}}},
      {{{"type", "handy-emu-enable"}, {"port", -5}},
       {{{"error", in_use}, {"listening", false}, {"port", 8090}, {"type", "handy-emu-status"}}}},
      {{{"type", "handy-emu-disable"}}, {{{"listening", false}, {"port", 0}, {"type", "handy-emu-status"}}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(link->send_text(c.message.dump()));
    for (const auto& answer : c.answers) {
      auto m = link->receive();
      ASSERT_FALSE(m.closed) << c.message;
      // Compares text and not parsed values, so the order of the keys and the spacing count as
      // well.
      EXPECT_EQ(m.data, answer.dump()) << "keys in ascending order, compact";
    }
  }
}

// One link goes through a chain of switches, and each step starts from the server the step before
// left: first port, second port, none, a port picked by the system, third port, none. Moving a
// step changes whether a StopAllDevices comes before its answer.
TEST_F(GameLinkTest, ServerSwitchCases) {
  auto link = open_link();

  mark();
  const unsigned short first = enable_server(*link);
  EXPECT_EQ(switch_lines(),
            std::vector<std::string>{"[buttplug] server listening on 127.0.0.1:" + std::to_string(first)});
  EXPECT_TRUE(can_connect("127.0.0.1", first));

  // The port already served: the same answer, nothing rebound.
  mark();
  // exchange() returns the first message that arrives, so a StopAllDevices sent ahead of the
  // status would fail this too.
  EXPECT_EQ(exchange(*link, {{"type", "enable"}, {"port", first}}),
            json({{"error", nullptr}, {"listening", true}, {"port", first}, {"type", "server-status"}}));
  EXPECT_TRUE(switch_lines().empty());

  // Another port: the old server stops (StopAllDevices first), then the new one binds.
  mark();
  const unsigned short second = free_port();
  ASSERT_TRUE(link->send_text(json({{"type", "enable"}, {"port", second}}).dump()));
  EXPECT_EQ(receive_json(*link), json({{"cmd", "StopAllDevices"}, {"data", {{"Id", 0}}}, {"type", "buttplug-cmd"}}));
  EXPECT_EQ(receive_json(*link),
            json({{"error", nullptr}, {"listening", true}, {"port", second}, {"type", "server-status"}}));
  EXPECT_EQ(switch_lines(), (std::vector<std::string>{"[buttplug] server stopped",
                                                        "[buttplug] server listening on 127.0.0.1:" +
                                                            std::to_string(second)}));
  // Checked after the status has arrived: by then the old port is closed and the new one accepts.
  EXPECT_FALSE(can_connect("127.0.0.1", first));
  EXPECT_TRUE(can_connect("127.0.0.1", second));

  // A port held by someone else: the running server is stopped and none is left.
  HeldPort held;
  mark();
  ASSERT_TRUE(link->send_text(json({{"type", "enable"}, {"port", held.port}}).dump()));
  EXPECT_EQ(receive_json(*link)["cmd"], "StopAllDevices");
  EXPECT_EQ(receive_json(*link), json({{"error", "port_in_use: Address already in use (os error 98)"},
                                       {"listening", false},
                                       {"port", held.port},
                                       {"type", "server-status"}}));
  // The stop is logged before the failed bind, so the old server is gone by the time the new port
  // turns out to be taken. It is not started again.
  EXPECT_EQ(switch_lines(), (std::vector<std::string>{"[buttplug] server stopped",
                                                        "[buttplug] bind :" + std::to_string(held.port) +
                                                            " failed: Address already in use (os error 98)"}));
  EXPECT_FALSE(can_connect("127.0.0.1", second));
  EXPECT_FALSE(with_state([](const auto& s) { return s.running; }));

  // Nothing running: a disable answers and logs nothing.
  mark();
  // The status is the first message here: with no server running there is no StopAllDevices. The
  // answer to a disable also has no "error" key, while the answer to an enable has one, null on
  // success.
  EXPECT_EQ(exchange(*link, {{"type", "disable"}}),
            json({{"listening", false}, {"port", 0}, {"type", "server-status"}}));
  EXPECT_TRUE(switch_lines().empty());

  // Port 0: the system picks one; the log and the answer show 0.
  mark();
  EXPECT_EQ(exchange(*link, {{"type", "enable"}, {"port", 0}}),
            json({{"error", nullptr}, {"listening", true}, {"port", 0}, {"type", "server-status"}}));
  EXPECT_EQ(switch_lines(), std::vector<std::string>{"[buttplug] server listening on 127.0.0.1:0"});

  // A port above 16 bits is cut to its low 16 bits.
  const unsigned short third = free_port();
  // The sum is computed as int and doesn't wrap, so the message really holds the large number. If
  // third were 40000, it would say 105536, and 105536 - 65536 is 40000 again.
  ASSERT_TRUE(link->send_text(json({{"type", "enable"}, {"port", third + 65536}}).dump()));
  // The server started with port 0 is still running and is known under 0, so the new port counts
  // as a change and the old server stops first.
  EXPECT_EQ(receive_json(*link)["cmd"], "StopAllDevices");
  EXPECT_EQ(receive_json(*link),
            json({{"error", nullptr}, {"listening", true}, {"port", third}, {"type", "server-status"}}));
  EXPECT_TRUE(can_connect("127.0.0.1", third));

  mark();
  // Unlike the earlier disable, this one meets a running server, so StopAllDevices comes before
  // the status.
  ASSERT_TRUE(link->send_text(R"({"type":"disable"})"));
  EXPECT_EQ(receive_json(*link)["cmd"], "StopAllDevices");
  EXPECT_EQ(receive_json(*link), json({{"listening", false}, {"port", 0}, {"type", "server-status"}}));
  EXPECT_EQ(switch_lines(), std::vector<std::string>{"[buttplug] server stopped"});
  EXPECT_FALSE(can_connect("127.0.0.1", third));
}

TEST_F(GameLinkTest, LanModeIsReadWhenTheServerBinds) {
  auto link = open_link();
  const unsigned short p = enable_server(*link);
  config::set_lan_mode(true);
  // The port already served keeps its old address.
  mark();
  EXPECT_EQ(exchange(*link, {{"type", "enable"}, {"port", p}})["listening"], true);
  EXPECT_TRUE(switch_lines().empty());

  ASSERT_TRUE(link->send_text(R"({"type":"disable"})"));
  // Takes the StopAllDevices and the status of the disable off the link. Left there, they would be
  // read as the answer to the next enable.
  receive_json(*link);
  receive_json(*link);
  mark();
  EXPECT_EQ(exchange(*link, {{"type", "enable"}, {"port", p}})["listening"], true);
  EXPECT_EQ(switch_lines(), std::vector<std::string>{"[buttplug] server listening on 0.0.0.0:" + std::to_string(p)});
  EXPECT_TRUE(can_connect("127.0.0.1", p));
  // The config is shared by the whole process, so the switch is put back.
  config::set_lan_mode(false);
}

TEST_F(GameLinkTest, NewerLinkReplacesTheOlderWithoutClosingIt) {
  auto first = open_link();
  const unsigned short p = enable_server(*first);
  auto second = open_link();
  // The second link has raised the generation by one, so one less is the number of the first. The
  // log line checked further down names it.
  const auto first_bridge = with_state([](const auto& s) { return s.generation - 1; });

  // The stale link is still read; its answers go to the current one.
  ASSERT_TRUE(first->send_text(R"({"type":"handy-emu-disable"})"));
  EXPECT_EQ(receive_json(*second), json({{"listening", false}, {"port", 0}, {"type", "handy-emu-status"}}));
  ASSERT_TRUE(first->send_text(R"({"type":"toy-added","backend_key":"k","descriptor":{"DeviceName":"A"}})"));
  // toy-added gets no answer, so the test polls the state until the device is there.
  ASSERT_TRUE(eventually([] { return with_state([](const auto& s) { return s.devices.size() == 1; }); }));

  // Nothing more reaches it; its end leaves the server and the devices alone.
  mark();
  EXPECT_TRUE(stays_silent(*first));
  // Ends the older link. The log line awaited next shows that the program has noticed, without
  // which the checks after it could pass too early.
  first.reset();
  EXPECT_TRUE(testing_support::wait_for_log([&](const std::string& m) {
    return m == "[buttplug] stale /game-link bridge " + std::to_string(first_bridge) +
                    " closed, newer one still active";
  }));
  EXPECT_FALSE(logged(messages_since(), "[buttplug] server stopped"));
  // The game reaches the server that the first link started, and finds the device that link added
  // after it had been replaced. The Id of the request, 2, comes back in the answer.
  auto game = open_game(p);
  EXPECT_EQ(exchange(*game, json::parse(R"([{"RequestDeviceList":{"Id":2}}])")),
            json::parse(R"([{"DeviceList":{"Devices":[{"DeviceIndex":0,"DeviceName":"A"}],"Id":2}}])"));
}

// The opposite of the stale link: when the current one ends, the server stops, the device list is
// emptied and the sender to the browser is dropped.
TEST_F(GameLinkTest, EndOfTheCurrentLinkStopsTheServerAndForgetsDevices) {
  auto link = open_link();
  const unsigned short p = enable_server(*link);
  ASSERT_TRUE(link->send_text(R"({"type":"toy-added","backend_key":"k","descriptor":{"DeviceName":"A"}})"));
  ASSERT_TRUE(link->send_text(R"({"type":"toy-added","backend_key":"k","descriptor":{"DeviceName":"B"}})"));
  // Both messages carry the key "k" and still make two devices. The wait also ensures that they
  // are stored before the link closes, so that there is something to forget.
  ASSERT_TRUE(eventually([] { return with_state([](const auto& s) { return s.devices.size() == 2; }); }));
  // A connected game must not keep the server alive once the link ends.
  auto game = open_game(p);

  mark();
  link->close();
  link.reset();
  // The program handles the end of the link in its own time, so the cleared state is awaited and
  // not read once.
  EXPECT_TRUE(eventually([] { return with_state([](const auto& s) { return s.devices.empty() && !s.browser_tx; }); }));
  EXPECT_EQ(messages_since(), (std::vector<std::string>{"[buttplug] browser /game-link disconnected, shutting server down",
                                                        "[buttplug] server stopped"}));
  EXPECT_FALSE(can_connect("127.0.0.1", p));

  // A new link starts the device indices at 0 again.
  auto next = open_link();
  const unsigned short q = enable_server(*next);
  ASSERT_TRUE(next->send_text(R"({"type":"toy-added","backend_key":"k","descriptor":{"DeviceName":"C"}})"));
  ASSERT_TRUE(eventually([] { return with_state([](const auto& s) { return s.devices.size() == 1; }); }));
  auto later = open_game(q);
  // A and B had the indices 0 and 1. Had the counter gone on, C would be listed under 2.
  EXPECT_EQ(exchange(*later, json::parse(R"([{"RequestDeviceList":{"Id":1}}])")),
            json::parse(R"([{"DeviceList":{"Devices":[{"DeviceIndex":0,"DeviceName":"C"}],"Id":1}}])"));
}

}  // namespace
