// The device registry: descriptors rewritten for older message versions,
// indices, and DeviceAdded / DeviceRemoved for game clients of different
// versions.
#include <gtest/gtest.h>

#include <string>

#include "proxy_buttplug/devices.hpp"
#include "support/game_link_fixture.hpp"

namespace {

using nlohmann::json;
using testing_support::WsClient;

// Each row goes through downgrade_descriptor and is compared as dumped text. nlohmann::json keeps
// object keys sorted, so the expected strings must list their keys alphabetically, whatever order
// the input uses.
TEST(DowngradeDescriptor, RewritesForEachVersion) {
  // The second ScalarCmd entry has no ActuatorType and the second LinearCmd entry has no
  // StepCount, so this one descriptor also covers the defaults: a missing type counts as a
  // vibrator and a missing step count becomes 100. At version 2 that gives VibrateCmd steps
  // [20,10] and LinearCmd steps [50,100].
  const json worked = json::parse(R"({
    "DeviceName":"Toy","DeviceDisplayName":"My toy","DeviceMessageTimingGap":50,"DeviceIndex":4,
    "DeviceMessages":{"ScalarCmd":[{"ActuatorType":"Vibrate","StepCount":20},{"StepCount":10}],
                      "LinearCmd":[{"StepCount":50},{}],"StopDeviceCmd":{}}})");
  struct Case {
    const char* what;
    json descriptor;
    std::uint64_t version;
    // Null means that the descriptor must come back unchanged.
    const char* expected;
  };
  // The worked rows show what each step down takes away. Version 2 drops the display name and
  // timing gap and folds each actuator array into a FeatureCount with a StepCount list. Version 1
  // loses the step counts and gains the single-motor and Fleshlight commands. Version 0 has only a
  // list of names, without VibrateCmd and LinearCmd. StopDeviceCmd is added even where the input
  // lacks it, but a descriptor without a DeviceMessages object is left alone.
  const Case cases[] = {
      {"worked v3", worked, 3, nullptr},
      {"worked v2", worked, 2,
       R"({"DeviceIndex":4,"DeviceMessages":{"LinearCmd":{"FeatureCount":2,"StepCount":[50,100]},"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":2,"StepCount":[20,10]}},"DeviceName":"Toy"})"},
      {"worked v1", worked, 1,
       R"({"DeviceIndex":4,"DeviceMessages":{"FleshlightLaunchFW12Cmd":{},"LinearCmd":{"FeatureCount":2},"SingleMotorVibrateCmd":{},"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":2}},"DeviceName":"Toy"})"},
      {"worked v0", worked, 0,
       R"({"DeviceIndex":4,"DeviceMessages":["SingleMotorVibrateCmd","FleshlightLaunchFW12Cmd","StopDeviceCmd"],"DeviceName":"Toy"})"},
      {"newer than 3", worked, 7, nullptr},
      {"oscillate only", json::parse(R"({"DeviceMessages":{"ScalarCmd":[{"ActuatorType":"Oscillate","StepCount":30}]}})"), 2,
       R"({"DeviceMessages":{"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":1,"StepCount":[30]}}})"},
      {"vibrate wins over oscillate",
       json::parse(R"({"DeviceMessages":{"ScalarCmd":[{"ActuatorType":"Oscillate","StepCount":30},{"ActuatorType":"Vibrate","StepCount":5},{"ActuatorType":"Constrict","StepCount":9}]}})"), 2,
       R"({"DeviceMessages":{"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":1,"StepCount":[5]}}})"},
      {"other actuators only", json::parse(R"({"DeviceMessages":{"ScalarCmd":[{"ActuatorType":"Constrict"}]}})"), 0,
       R"({"DeviceMessages":["StopDeviceCmd"]})"},
      {"bad actuator entries are 100-step vibrators",
       json::parse(R"({"DeviceMessages":{"ScalarCmd":[7,{"ActuatorType":3,"StepCount":-2},{"StepCount":2.5}]}})"), 2,
       R"({"DeviceMessages":{"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":3,"StepCount":[100,100,100]}}})"},
      {"empty linear v0", json::parse(R"({"DeviceMessages":{"LinearCmd":[]}})"), 0,
       R"({"DeviceMessages":["StopDeviceCmd"]})"},
      {"empty linear v1", json::parse(R"({"DeviceMessages":{"LinearCmd":[]}})"), 1,
       R"({"DeviceMessages":{"StopDeviceCmd":{}}})"},
      {"empty linear v2", json::parse(R"({"DeviceMessages":{"LinearCmd":[]}})"), 2,
       R"({"DeviceMessages":{"StopDeviceCmd":{}}})"},
      {"rotate v2", json::parse(R"({"DeviceMessages":{"RotateCmd":[{"StepCount":24},"x"]}})"), 2,
       R"({"DeviceMessages":{"RotateCmd":{"FeatureCount":2,"StepCount":[24,100]},"StopDeviceCmd":{}}})"},
      {"rotate v1", json::parse(R"({"DeviceMessages":{"RotateCmd":[{"StepCount":24}]}})"), 1,
       R"({"DeviceMessages":{"RotateCmd":{"FeatureCount":1},"StopDeviceCmd":{}}})"},
      {"linear not an array", json::parse(R"({"DeviceMessages":{"LinearCmd":{"x":1},"ScalarCmd":"v"}})"), 1,
       R"({"DeviceMessages":{"StopDeviceCmd":{}}})"},
      {"no messages object keeps everything",
       json::parse(R"({"DeviceDisplayName":"d","DeviceMessages":[1]})"), 0, R"({"DeviceDisplayName":"d","DeviceMessages":[1]})"},
      {"no messages at all", json::parse(R"({"DeviceDisplayName":"d"})"), 1, R"({"DeviceDisplayName":"d"})"},
      {"not an object", json("toy"), 0, R"("toy")"},
  };
  for (const auto& c : cases) {
    json got = proxy_buttplug::downgrade_descriptor(c.descriptor, c.version);
    // Comparing text is stricter than comparing json values, which treat 20 and 20.0 as equal.
    EXPECT_EQ(got.dump(), c.expected ? std::string(c.expected) : c.descriptor.dump()) << c.what;
  }
}

class DeviceRegistryTest : public testing_support::RunningServerTest {
 protected:

  // A game client that has made its handshake at that version (or none).
  std::unique_ptr<WsClient> game_at(std::optional<int> version) {
    auto g = open_game(port_);
    json body = {{"Id", 1}, {"ClientName", "t"}};
    // Without a version the key is left out of the request altogether, not sent as null.
    if (version) body["MessageVersion"] = *version;
    json frame = json::array({json::object({{"RequestServerInfo", body}})});
    // Waiting for the reply means the server has handled the handshake before a test goes on, so
    // later frames already use this version. The check is an EXPECT because ASSERT macros cannot
    // be used in a function that returns a value.
    EXPECT_EQ(exchange(*g, frame)[0].begin().key(), "ServerInfo");
    return g;
  }
};

TEST_F(DeviceRegistryTest, DeviceAddedInEachClientsVersion) {
  auto v1 = game_at(1);
  auto v3 = game_at(3);
  // This client connects but never sends RequestServerInfo.
  auto unshaken = open_game(port_);
  // The index 99 sent by the web app must not reach the games: the registry overwrites it with its
  // own count, which starts at 0.
  ASSERT_TRUE(link_->send_text(R"({"type":"toy-added","backend_key":"backend-a","descriptor":{
      "DeviceName":"Toy","DeviceDisplayName":"Mine","DeviceIndex":99,
      "DeviceMessages":{"ScalarCmd":[{"ActuatorType":"Vibrate","StepCount":20}]}}})"));

  EXPECT_EQ(receive_json(*v1), json::parse(R"([{"DeviceAdded":{"DeviceIndex":0,"DeviceMessages":{
      "SingleMotorVibrateCmd":{},"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":1}},"DeviceName":"Toy","Id":0}}])"));
  const json v3_form = json::parse(R"([{"DeviceAdded":{"DeviceDisplayName":"Mine","DeviceIndex":0,"DeviceMessages":{
      "ScalarCmd":[{"ActuatorType":"Vibrate","StepCount":20}]},"DeviceName":"Toy","Id":0}}])");
  EXPECT_EQ(receive_json(*v3), v3_form);
  EXPECT_EQ(receive_json(*unshaken), v3_form) << "no handshake counts as version 3";

  // No descriptor: an empty object; a descriptor that is not an object is sent as it is.
  ASSERT_TRUE(link_->send_text(R"({"type":"toy-added"})"));
  // The message has no backend key either, and the device still gets the next index, 1.
  EXPECT_EQ(receive_json(*v3), json::parse(R"([{"DeviceAdded":{"DeviceIndex":1,"Id":0}}])"));
  ASSERT_TRUE(link_->send_text(R"({"type":"toy-added","backend_key":"x","descriptor":"odd"})"));
  EXPECT_EQ(receive_json(*v3), json::parse(R"([{"DeviceAdded":"odd"}])"));
  // The version 1 client has not read since the first device, so both later frames are waiting for
  // it and must arrive in the order they were sent.
  EXPECT_EQ(receive_json(*v1), json::parse(R"([{"DeviceAdded":{"DeviceIndex":1,"Id":0}}])"));
  EXPECT_EQ(receive_json(*v1), json::parse(R"([{"DeviceAdded":"odd"}])"));

  // The list in the asking client's version, without "Id"; nothing else reached the web app.
  EXPECT_EQ(exchange(*v1, json::parse(R"([{"RequestDeviceList":{"Id":5}}])")), json::parse(R"([{"DeviceList":{"Devices":[
      {"DeviceIndex":0,"DeviceMessages":{"SingleMotorVibrateCmd":{},"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":1}},"DeviceName":"Toy"},
      {"DeviceIndex":1},"odd"],"Id":5}}])"));
  // The list must be answered from the registry. Had the request been passed on to the web app,
  // that frame would be read here ahead of the status reply.
  EXPECT_EQ(exchange(*link_, {{"type", "handy-emu-disable"}})["type"], "handy-emu-status");
}

TEST_F(DeviceRegistryTest, RemovalByKeyIsOneFrameForEveryClient) {
  // The three additions take indices 0, 1 and 2, so key "a" owns 0 and 2 with "b" between them.
  ASSERT_TRUE(link_->send_text(R"({"type":"toy-added","backend_key":"a","descriptor":{"DeviceName":"A1"}})"));
  ASSERT_TRUE(link_->send_text(R"({"type":"toy-added","backend_key":"b","descriptor":{"DeviceName":"B"}})"));
  ASSERT_TRUE(link_->send_text(R"({"type":"toy-added","backend_key":"a","descriptor":{"DeviceName":"A2"}})"));
  // The games connect only after all three devices are registered; otherwise a DeviceAdded frame
  // could be the first thing they read, in place of the removal.
  ASSERT_TRUE(testing_support::eventually([] { return with_state([](const auto& s) { return s.devices.size() == 3; }); }));
  auto v0 = game_at(0);
  auto v2 = game_at(2);

  // An unknown key must produce no frame at all, since the next frame each game reads has to be
  // the removal for "a".
  ASSERT_TRUE(link_->send_text(R"({"type":"toy-removed","backend_key":"nobody"})"));
  ASSERT_TRUE(link_->send_text(R"({"type":"toy-removed","backend_key":"a"})"));
  // Both devices of the key go into one array in ascending index order. The raw text is compared,
  // so versions 0 and 2 must get identical bytes.
  const std::string removed = R"([{"DeviceRemoved":{"DeviceIndex":0,"Id":0}},{"DeviceRemoved":{"DeviceIndex":2,"Id":0}}])";
  EXPECT_EQ(v0->receive().data, removed);
  EXPECT_EQ(v2->receive().data, removed);
  // The remaining device keeps index 1; removing its neighbours does not renumber it.
  EXPECT_EQ(exchange(*v2, json::parse(R"([{"RequestDeviceList":{"Id":3}}])")),
            json::parse(R"([{"DeviceList":{"Devices":[{"DeviceIndex":1,"DeviceName":"B"}],"Id":3}}])"));

  // Indices are not reused while the link lasts.
  ASSERT_TRUE(link_->send_text(R"({"type":"toy-added","backend_key":"a","descriptor":{}})"));
  // Indices 0 and 2 are free by now, yet the new device gets 3, even under a key that was used
  // before.
  EXPECT_EQ(receive_json(*v2), json::parse(R"([{"DeviceAdded":{"DeviceIndex":3,"Id":0}}])"));
}

}  // namespace
