/*
 * Keeps the device registry and translates descriptors for game clients that speak older message
 * versions. Descriptors are stored in their newest form and rewritten on the way out, both for a
 * full device list and for the announcement of a single new device. Registry, client senders and
 * the next index live in the shared STATE and are touched under its mutex. That mutex is not
 * recursive, so a function here must release it before calling another that locks it.
 */
#include "proxy_buttplug/devices.hpp"

#include <array>
#include <optional>
#include <vector>

namespace proxy_buttplug {

using nlohmann::json;

namespace {

constexpr std::uint64_t DEFAULT_STEPS = 100;

// A missing StepCount, or one that non_negative_integer turns down, counts as 100 steps, so each
// feature still yields an entry and the array stays as long as the feature list.
std::uint64_t step_count(const json& feature) {
  if (!feature.is_object()) return DEFAULT_STEPS;
  auto it = feature.find("StepCount");
  return it == feature.end() ? DEFAULT_STEPS : non_negative_integer(*it).value_or(DEFAULT_STEPS);
}

// The step counts of the ScalarCmd actuators of one type, in array order. An
// element that is not an object, or has no string "ActuatorType", is a vibrator.
json actuator_steps(const json& scalar, std::string_view type) {
  json steps = json::array();
  for (const auto& actuator : scalar) {
    std::string_view actual = "Vibrate";
    if (actuator.is_object()) {
      auto it = actuator.find("ActuatorType");
      if (it != actuator.end() && it->is_string()) actual = it->get_ref<const std::string&>();
    }
    if (actual == type) steps.push_back(step_count(actuator));
  }
  return steps;
}

// The features of a message that lists them, when it has at least one.
const json* features(const json& messages, const char* name) {
  auto it = messages.find(name);
  if (it == messages.end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

// Reached for versions 1 and 2 only, as version 0 returns earlier. Two features with step counts
// 20 and none give FeatureCount 2 in version 1, and also StepCount [20, 100] in version 2.
json feature_attributes(const json& list, std::uint64_t version) {
  json attributes = {{"FeatureCount", list.size()}};
  if (version == 2) {
    json steps = json::array();
    for (const auto& feature : list) steps.push_back(step_count(feature));
    attributes["StepCount"] = std::move(steps);
  }
  return attributes;
}

}  // namespace

json downgrade_descriptor(const json& descriptor, std::uint64_t version) {
  if (version >= 3) return descriptor;
  json copy = descriptor;
  if (!copy.is_object()) return copy;
  auto found = copy.find("DeviceMessages");
  if (found == copy.end() || !found->is_object()) return copy;
  // Taken out of the copy because the old value is read while its replacement is built. The
  // pointers from features() point into this object, so it has to outlive them; both paths below
  // assign DeviceMessages anew.
  const json messages = std::move(*found);
  copy.erase("DeviceDisplayName");
  copy.erase("DeviceMessageTimingGap");

  json vibrate_steps = json::array();
  if (auto scalar = messages.find("ScalarCmd"); scalar != messages.end() && scalar->is_array()) {
    vibrate_steps = actuator_steps(*scalar, "Vibrate");
    // Oscillators stand in as vibrators only when there is no real one. Vibrate with 20 steps
    // beside Oscillate with 10 gives [20]; the Oscillate actuator alone gives [10].
    if (vibrate_steps.empty()) vibrate_steps = actuator_steps(*scalar, "Oscillate");
  }
  const json* linear = features(messages, "LinearCmd");

  // Version 0 lists plain command names in an array, while later versions map each name to its
  // attributes.
  if (version == 0) {
    json names = json::array();
    if (!vibrate_steps.empty()) names.push_back("SingleMotorVibrateCmd");
    if (linear) names.push_back("FleshlightLaunchFW12Cmd");
    names.push_back("StopDeviceCmd");
    copy["DeviceMessages"] = std::move(names);
    return copy;
  }

  json rewritten = json::object();
  if (!vibrate_steps.empty()) {
    // The count is read before the steps are moved into the message below.
    json vibrate = {{"FeatureCount", vibrate_steps.size()}};
    if (version == 2) {
      vibrate["StepCount"] = std::move(vibrate_steps);
    } else {
      rewritten["SingleMotorVibrateCmd"] = json::object();
    }
    rewritten["VibrateCmd"] = std::move(vibrate);
  }
  for (const char* name : {"LinearCmd", "RotateCmd"}) {
    if (const json* list = features(messages, name)) rewritten[name] = feature_attributes(*list, version);
  }
  // Version 1 offers the old single-purpose commands beside the generic ones; version 2 gets the
  // generic ones only.
  if (version == 1 && linear) rewritten["FleshlightLaunchFW12Cmd"] = json::object();
  rewritten["StopDeviceCmd"] = json::object();
  copy["DeviceMessages"] = std::move(rewritten);
  return copy;
}

json device_list(const BridgeState& state, std::uint64_t version) {
  json list = json::array();
  for (const auto& [index, entry] : state.devices) list.push_back(downgrade_descriptor(entry.descriptor, version));
  return list;
}

void register_device(std::string backend_key, json descriptor) {
  auto& shared = STATE();
  {
    std::lock_guard lock(shared.mutex);
    auto& s = shared.state;
    const std::uint32_t index = s.next_device_index++;
    if (descriptor.is_object()) descriptor["DeviceIndex"] = index;
    // The descriptor is copied, not moved, since the announcements below are built from it,
    // DeviceIndex included.
    s.devices.insert_or_assign(index, DeviceEntry{std::move(backend_key), descriptor});
  }
  std::lock_guard lock(shared.mutex);
  auto& s = shared.state;
  // One frame per message version, made when a client of that version first needs it.
  std::array<std::optional<std::string>, 4> frames;
  for (const auto& [id, sender] : s.clients) {
    // Capped at 3 to stay within the four frame slots: a client of version 5 shares the version 3
    // frame, which is the unchanged descriptor.
    const std::uint64_t version = std::min<std::uint64_t>(client_version(s, id), 3);
    auto& frame = frames[version];
    if (!frame) {
      json added = downgrade_descriptor(descriptor, version);
      // Id 0 marks a message that the server sends by itself, not as the answer to a request.
      if (added.is_object()) added["Id"] = 0;
      json message = json::object({{"DeviceAdded", std::move(added)}});
      frame = print(json::array({std::move(message)}));
    }
    sender.push(*frame);
  }
}

void unregister_device_by_key(const std::string& backend_key) {
  auto& shared = STATE();
  std::vector<std::uint32_t> indices;
  {
    std::lock_guard lock(shared.mutex);
    for (const auto& [index, entry] : shared.state.devices)
      if (entry.backend_key == backend_key) indices.push_back(index);
  }
  json removed = json::array();
  {
    std::lock_guard lock(shared.mutex);
    for (auto index : indices) {
      // The lock was released after the indices were collected, so another call may have removed
      // one meanwhile; only devices erased here are reported.
      if (shared.state.devices.erase(index) == 0) continue;
      json body = {{"DeviceIndex", index}, {"Id", 0}};
      removed.push_back(json::object({{"DeviceRemoved", std::move(body)}}));
    }
  }
  // Called after the lock scope has ended, because broadcast_to_games locks the same mutex and
  // would deadlock inside it.
  if (!removed.empty()) broadcast_to_games(print(removed));
}

// Each client gets the identical text whatever its message version, so this suits only messages
// that need no rewriting per version.
void broadcast_to_games(const std::string& text) {
  auto& shared = STATE();
  std::lock_guard lock(shared.mutex);
  for (const auto& [id, sender] : shared.state.clients) sender.push(text);
}

}  // namespace proxy_buttplug
