// The Buttplug server with real game clients over loopback: the handshake per
// message version, the message table with its replies and ids, device
// commands reaching the web app, StopAllDevices, and games that outlive a stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "proxy_buttplug/server.hpp"
#include "support/game_link_fixture.hpp"
#include "support/http_client.hpp"

namespace {

using nlohmann::json;
using testing_support::GameLinkTest;
using testing_support::WsClient;

// A closed connection becomes "<closed>", which equals no expected reply and is not JSON, so a
// dropped socket fails a text comparison with a readable value and makes json::parse throw.
std::string frame_text(WsClient& ws) {
  auto m = ws.receive();
  return m.closed ? "<closed>" : m.data;
}

class ButtplugTest : public testing_support::RunningServerTest {
 protected:
  // Reads port_ at the moment of the call, so a test that restarts the server and stores the new
  // port reaches the new one from then on.
  std::unique_ptr<WsClient> game(const std::string& path = "/") { return open_game(port_, path); }
};

TEST_F(ButtplugTest, HandshakeAnswersWithTheNegotiatedVersion) {
  auto g = game();
  struct Case {
    const char* body;
    std::uint64_t version;
    const char* log;
    const char* server_info;
  };
  const Case cases[] = {
      {R"({"Id":1,"ClientName":"Game","MessageVersion":1})", 1, "\"Game\" (msgver requested: 1)",
       R"({"BuildVersion":20,"Id":1,"MajorVersion":0,"MaxPingTime":0,"MessageVersion":1,"MinorVersion":2,"ServerName":"Quillamore"})"},
      {R"({"Id":2,"ClientName":"Game","MessageVersion":0})", 0, "\"Game\" (msgver requested: 0)",
       R"({"BuildVersion":20,"Id":2,"MajorVersion":0,"MaxPingTime":0,"MessageVersion":0,"MinorVersion":2,"ServerName":"Quillamore"})"},
      {R"({"Id":3,"ClientName":"Game","MessageVersion":2})", 2, "\"Game\" (msgver requested: 2)",
       R"({"Id":3,"MaxPingTime":0,"MessageVersion":2,"ServerName":"Quillamore"})"},
      {R"({"Id":4,"ClientName":"Game","MessageVersion":3})", 3, "\"Game\" (msgver requested: 3)",
       R"({"Id":4,"MaxPingTime":0,"MessageVersion":3,"ServerName":"Quillamore"})"},
      {R"({"Id":5,"ClientName":"Game","MessageVersion":7})", 3, "\"Game\" (msgver requested: 3)",
       R"({"Id":5,"MaxPingTime":0,"MessageVersion":3,"ServerName":"Quillamore"})"},
      // Version 0 clients send no version; a version that is not an integer of 0 or more is 0.
      {R"({"Id":6})", 0, "\"unknown\" (msgver requested: 0)",
       R"({"BuildVersion":20,"Id":6,"MajorVersion":0,"MaxPingTime":0,"MessageVersion":0,"MinorVersion":2,"ServerName":"Quillamore"})"},
      {R"({"Id":7,"ClientName":5,"MessageVersion":"2"})", 0, "\"unknown\" (msgver requested: 0)", nullptr},
      {R"({"Id":8,"ClientName":"G","MessageVersion":-1})", 0, "\"G\" (msgver requested: 0)", nullptr},
      {R"({"Id":9,"ClientName":"G","MessageVersion":2.0})", 0, "\"G\" (msgver requested: 0)", nullptr},
  };
  const auto id = with_state([](const auto& s) { return s.next_client_id - 1; });
  for (const auto& c : cases) {
    mark();
    ASSERT_TRUE(g->send_text(std::string(R"([{"RequestServerInfo":)") + c.body + "}]"));
    const std::string reply = frame_text(*g);
    if (c.server_info) EXPECT_EQ(reply, std::string(R"([{"ServerInfo":)") + c.server_info + "}]") << c.body;
    EXPECT_EQ(json::parse(reply)[0]["ServerInfo"]["MessageVersion"], c.version) << c.body;
    auto lines = messages_since();
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("[buttplug] handshake with ") + c.log), lines.end())
        << c.body;
    EXPECT_EQ(with_state([&](const auto& s) { return s.client_versions.at(id); }), c.version) << c.body;
  }
}

TEST_F(ButtplugTest, MessageTableRepliesAndIds) {
  auto g = game();
  const auto id = std::to_string(with_state([](const auto& s) { return s.next_client_id - 1; }));
  mark();
  struct Case {
    const char* frame;
    const char* reply;
  };
  const Case cases[] = {
      {R"([{"Ping":{"Id":5}}])", R"([{"Ok":{"Id":5}}])"},
      {R"([{"StopScanning":{"Id":6}}])", R"([{"Ok":{"Id":6}}])"},
      {R"([{"StartScanning":{"Id":3}}])", R"([{"Ok":{"Id":3}},{"ScanningFinished":{"Id":0}}])"},
      {R"([{"RawWriteCmd":{"Id":4,"DeviceIndex":0}}])",
       R"([{"Error":{"ErrorCode":1,"ErrorMessage":"Raw GATT passthrough is not supported by Quillamore.","Id":4}}])"},
      {R"([{"RawSubscribeCmd":{"Id":12}}])",
       R"([{"Error":{"ErrorCode":1,"ErrorMessage":"Raw GATT passthrough is not supported by Quillamore.","Id":12}}])"},
      {R"([{"BatteryLevelCmd":{"Id":8,"DeviceIndex":0}}])",
       R"([{"Error":{"ErrorCode":1,"ErrorMessage":"Message type BatteryLevelCmd not supported by Quillamore","Id":8}}])"},
      {R"([{"BatteryLevelCmd":{"Id":9}}])",
       R"([{"Error":{"ErrorCode":1,"ErrorMessage":"Message type BatteryLevelCmd not supported by Quillamore","Id":9}}])"},
      {R"([{"ping":{"Id":1}}])",
       R"([{"Error":{"ErrorCode":1,"ErrorMessage":"Message type ping not supported by Quillamore","Id":1}}])"},
      // An id that is not an integer of 0 or more is answered as 0.
      {R"([{"Ping":{"Id":-1}}])", R"([{"Ok":{"Id":0}}])"},
      {R"([{"Ping":{"Id":2.5}}])", R"([{"Ok":{"Id":0}}])"},
      {R"([{"Ping":{"Id":"7"}}])", R"([{"Ok":{"Id":0}}])"},
      {R"([{"Ping":7}])", R"([{"Ok":{"Id":0}}])"},
      {R"([{"RequestDeviceList":{"Id":11}}])", R"([{"DeviceList":{"Devices":[],"Id":11}}])"},
      // A key given twice keeps its last value.
      {R"([{"Ping":{"Id":1,"Id":30}}])", R"([{"Ok":{"Id":30}}])"},
      {R"([{"Ping":{"Id":1},"Ping":{"Id":31}}])", R"([{"Ok":{"Id":31}}])"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(g->send_text(c.frame));
    EXPECT_EQ(frame_text(*g), c.reply) << c.frame;
  }
  // Nothing comes back for these; the Ping after them is answered first.
  const std::string nested_too_deep = std::string(129, '[') + std::string(129, ']');
  const std::string after_a_nul("[{\"Ping\":{\"Id\":1}}]\0x", 21);
  for (const std::string& ignored : {std::string(R"([{"Ping":{"Id":1},"Extra":{}}])"), std::string(R"(["Ping"])"),
                                     std::string(R"({"Ping":{"Id":1}})"), std::string("not json"), std::string("[]"),
                                     std::string(R"([[[[]]]])"), nested_too_deep, after_a_nul})
    ASSERT_TRUE(g->send_text(ignored));
  ASSERT_TRUE(g->send_binary(R"([{"Ping":{"Id":2}}])"));
  // Each message of a frame gets its own frame, in order.
  ASSERT_TRUE(g->send_text(R"([{"Ping":{"Id":20}},{"StartScanning":{"Id":21}}])"));
  EXPECT_EQ(frame_text(*g), R"([{"Ok":{"Id":20}}])");
  EXPECT_EQ(frame_text(*g), R"([{"Ok":{"Id":21}},{"ScanningFinished":{"Id":0}}])");

  const std::string game_first = "[buttplug] game " + id + " first ";
  EXPECT_EQ(messages_since(), (std::vector<std::string>{
                                  game_first + "\"Ping\"",
                                  game_first + "\"StopScanning\"",
                                  game_first + "\"StartScanning\"",
                                  game_first + "\"RawWriteCmd\"",
                                  game_first + "\"RawSubscribeCmd\"",
                                  game_first + "\"BatteryLevelCmd\"",
                                  "[buttplug] unsupported message: \"BatteryLevelCmd\"",
                                  "[buttplug] unsupported message: \"BatteryLevelCmd\"",
                                  game_first + "\"ping\"",
                                  "[buttplug] unsupported message: \"ping\"",
                                  game_first + "\"RequestDeviceList\"",
                                  R"([buttplug] malformed message: {"Extra":{},"Ping":{"Id":1}})",
                                  R"([buttplug] malformed message: "Ping")",
                                  "[buttplug] malformed message: [[[]]]",
                              }));
}

// Each command produces two frames on two sockets: a buttplug-cmd for the web app on link_ and an
// Ok for the game. Both are read every round, otherwise the next round would compare against a
// leftover.
TEST_F(ButtplugTest, DeviceCommandsReachTheWebAppUnchanged) {
  auto g = game();
  ASSERT_TRUE(g->send_text(R"([{"StopDeviceCmd":{"Id":7,"DeviceIndex":0}}])"));
  // The game sent Id before DeviceIndex. Unchanged therefore refers to the JSON value; the text
  // comes out with its keys sorted.
  EXPECT_EQ(frame_text(*link_), R"({"cmd":"StopDeviceCmd","data":{"DeviceIndex":0,"Id":7},"type":"buttplug-cmd"})");
  EXPECT_EQ(frame_text(*g), R"([{"Ok":{"Id":7}}])");

  // The last body holds an array instead of an object. It is still forwarded as it is, so the
  // contents of a device command are not checked on the way.
  const char* bodies[] = {
      R"({"VibrateCmd":{"DeviceIndex":1,"Id":2,"Speeds":[{"Index":0,"Speed":0.5}]}})",
      R"({"ScalarCmd":{"DeviceIndex":0,"Id":3,"Scalars":[{"ActuatorType":"Vibrate","Index":0,"Scalar":0.25}]}})",
      R"({"LinearCmd":{"DeviceIndex":0,"Id":4,"Vectors":[{"Duration":500,"Index":0,"Position":0.9}]}})",
      R"({"RotateCmd":{"DeviceIndex":0,"Id":5,"Rotations":[{"Clockwise":true,"Index":0,"Speed":0.3}]}})",
      R"({"KiirooCmd":{"Command":"4;","DeviceIndex":0,"Id":6}})",
      R"({"StopAllDevices":{"Id":8}})",
      R"({"SingleMotorVibrateCmd":{"DeviceIndex":0,"Id":9,"Speed":1.0}})",
      R"({"FleshlightLaunchFW12Cmd":{"DeviceIndex":0,"Id":10,"Position":99,"Speed":50}})",
      R"({"VibrateCmd":[1,"two"]})",
  };
  for (const char* body : bodies) {
    auto message = json::parse(body);
    // Each body has exactly one key, so begin() gives both the message type and its data.
    const std::string type = message.begin().key();
    const json data = message.begin().value();
    ASSERT_TRUE(g->send_text("[" + std::string(body) + "]"));
    json expected = {{"cmd", type}, {"data", data}, {"type", "buttplug-cmd"}};
    EXPECT_EQ(frame_text(*link_), expected.dump()) << body;
    // message_id supplies the expected Id, which also covers the array body that has no Id field.
    // json::array and json::object fix the shape, since nlohmann json otherwise guesses between
    // array and object from the braces.
    json ok = json::array({json::object({{"Ok", {{"Id", proxy_buttplug::message_id(data)}}}})});
    EXPECT_EQ(frame_text(*g), ok.dump()) << body;
  }
}

TEST_F(ButtplugTest, DeviceCommandsWithoutAWebAppStillGetOk) {
  // The link's end stops the server; start it again with no web app connected.
  link_->close();
  link_.reset();
  // Closing the client end does not show that the server has noticed. The restart waits until
  // browser_tx is empty, so it really happens without a web app.
  ASSERT_TRUE(testing_support::eventually([] { return with_state([](const auto& s) { return !s.browser_tx; }); }));
  // An empty optional means the start succeeded. The old port is used again, so game() needs no
  // new value.
  ASSERT_FALSE(testing_support::run_on_runtime(proxy_buttplug::enable_server_internal(port_)).has_value());
  auto g = game();
  ASSERT_TRUE(g->send_text(R"([{"VibrateCmd":{"Id":3,"DeviceIndex":0,"Speeds":[]}}])"));
  EXPECT_EQ(frame_text(*g), R"([{"Ok":{"Id":3}}])");
  // No link is left whose end would stop the server, so the test does it itself.
  testing_support::run_on_runtime(proxy_buttplug::disable_server_internal());
}

TEST_F(ButtplugTest, StopAllDevicesWhenTheLastGameLeaves) {
  auto first = game();
  auto second = game();
  first->close();
  first.reset();
  // The departure of the first game has to be processed before the next command, or the check
  // after it would prove nothing.
  ASSERT_TRUE(testing_support::eventually([] { return with_state([](const auto& s) { return s.clients.size() == 1; }); }));
  // Another game is still registered: nothing is sent before this command.
  ASSERT_TRUE(second->send_text(R"([{"StopDeviceCmd":{"Id":1,"DeviceIndex":0}}])"));
  // Had the first departure sent StopAllDevices, that frame would be read here in place of
  // StopDeviceCmd.
  EXPECT_EQ(json::parse(frame_text(*link_))["cmd"], "StopDeviceCmd");
  mark();
  second->close();
  // No game asked for this command, so it carries Id 0.
  EXPECT_EQ(frame_text(*link_), R"({"cmd":"StopAllDevices","data":{"Id":0},"type":"buttplug-cmd"})");
  const auto last = with_state([](const auto& s) { return s.next_client_id - 1; });
  // The frame can arrive before the log line is written, hence the wait.
  EXPECT_TRUE(testing_support::wait_for_log([&](const std::string& m) {
    return m == "[buttplug] game client " + std::to_string(last) + " disconnected";
  }));
}

TEST_F(ButtplugTest, GamesOutliveAStop) {
  auto g = game();
  ASSERT_TRUE(g->send_text(R"([{"RequestServerInfo":{"Id":1,"ClientName":"Old","MessageVersion":1}}])"));
  // Taking the ServerInfo reply off the socket also makes sure the handshake is done, so this game
  // has an entry in client_versions. The wait near the end relies on that entry.
  frame_text(*g);

  ASSERT_TRUE(link_->send_text(R"({"type":"disable"})"));
  // The order matters: devices are stopped first, then the web app is told the new status.
  EXPECT_EQ(json::parse(frame_text(*link_))["cmd"], "StopAllDevices");
  EXPECT_EQ(json::parse(frame_text(*link_))["type"], "server-status");

  // Still read: its commands reach the web app, but it gets no more replies
  // and no more first-message lines.
  mark();
  // Ping leaves no trace on the link, so LinearCmd is the next frame there. Both types are new for
  // this game and would have logged "first" lines before the stop.
  ASSERT_TRUE(g->send_text(R"([{"Ping":{"Id":2}},{"LinearCmd":{"Id":3,"DeviceIndex":0,"Vectors":[]}}])"));
  EXPECT_EQ(json::parse(frame_text(*link_))["cmd"], "LinearCmd");
  EXPECT_TRUE(messages_since().empty());

  // Its end sends StopAllDevices again, unless another game has registered since.
  port_ = enable_server(*link_);
  // Has to connect before the old game closes: with a game registered, the old one's end sends no
  // StopAllDevices.
  auto newer = game();
  g->close();
  // Only the old game did a handshake, so an empty map means its end has been processed even
  // though the newer game is still connected.
  ASSERT_TRUE(testing_support::eventually([] { return with_state([](const auto& s) { return s.client_versions.empty(); }); }));
  ASSERT_TRUE(newer->send_text(R"([{"StopDeviceCmd":{"Id":4,"DeviceIndex":0}}])"));
  EXPECT_EQ(json::parse(frame_text(*link_))["cmd"], "StopDeviceCmd");
  EXPECT_EQ(frame_text(*newer), R"([{"Ok":{"Id":4}}])");
}

TEST_F(ButtplugTest, HandshakeOnAnyPathAndClientIdsThatOnlyGrow) {
  mark();
  auto raw = testing_support::raw_exchange(port_, "GET / HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 400")) << raw;
  ASSERT_TRUE(testing_support::wait_for_log(
      [](const std::string& m) { return m.starts_with("[buttplug] ws upgrade failed: "); }));
  auto lines = messages_since();
  EXPECT_TRUE(lines.at(0).starts_with("[buttplug] game client connecting from 127.0.0.1:")) << lines.at(0);
  const auto before = with_state([](const auto& s) { return s.next_client_id; });
  EXPECT_EQ(with_state([](const auto& s) { return s.clients.size(); }), 0u) << "nothing registered";

  WsClient with_protocol(port_, "/any/path?x=1", {{"sec-websocket-protocol", "buttplug"}, {"origin", "https://x.example"}});
  ASSERT_TRUE(with_protocol.ok()) << with_protocol.error();
  EXPECT_FALSE(with_protocol.handshake_header("sec-websocket-protocol"));
  EXPECT_FALSE(with_protocol.handshake_header("server"));
  ASSERT_TRUE(with_protocol.send_text(R"([{"Ping":{"Id":1}}])"));
  EXPECT_EQ(frame_text(with_protocol), R"([{"Ok":{"Id":1}}])");
  with_protocol.close();
  auto next = game("/buttplug");
  EXPECT_EQ(with_state([](const auto& s) { return s.next_client_id; }), before + 2);
  EXPECT_TRUE(testing_support::wait_for_log(
      [&](const std::string& m) { return m == "[buttplug] game client " + std::to_string(before) + " disconnected"; }));
}

// A message with more items than any real one holds is refused before a
// document is built, however short its text; a flood of thousands of
// commands in one frame still reads.
TEST(ButtplugFrames, MessagesPastTheItemLimitAreRefusedBeforeParsing) {
  auto list_of = [](std::size_t n, const std::string& item) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + item;
    return text + "]";
  };
  const auto limit = proxy_buttplug::MESSAGE_MAX_ITEMS;
  EXPECT_FALSE(proxy_buttplug::parse_message(list_of(limit, "[]")).has_value());
  EXPECT_FALSE(proxy_buttplug::parse_message(list_of(limit + 1, "1")).has_value()) << "commas count";
  EXPECT_TRUE(proxy_buttplug::parse_message(list_of(limit / 2 - 1, "[]")).has_value());
  auto strings = proxy_buttplug::parse_message(list_of(10, '"' + std::string(limit, ',') + '"'));
  ASSERT_TRUE(strings.has_value()) << "commas and brackets in strings do not count";
  EXPECT_EQ(strings->size(), 10u);
  auto flood = proxy_buttplug::parse_message(list_of(2000, R"({"StartScanning":{"Id":1}})"));
  ASSERT_TRUE(flood.has_value());
  EXPECT_EQ(flood->size(), 2000u);
}

}  // namespace
