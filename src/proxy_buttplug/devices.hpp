#pragma once
// The device registry: the toys that the web app lets games see, announced to
// the Buttplug server's game clients in the form of each client's message
// version.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "proxy_buttplug/state.hpp"

namespace proxy_buttplug {

// Registers a descriptor under the next device index and sends DeviceAdded to
// every registered game client.
void register_device(std::string backend_key, nlohmann::json descriptor);
// Removes every device of that backend key and sends one DeviceRemoved frame
// for all of them; nothing when none matched.
void unregister_device_by_key(const std::string& backend_key);
// Pushes the text onto the queue of every registered game client.
void broadcast_to_games(const std::string& text);

// The "Devices" array of DeviceList for a message version; the caller holds STATE.
nlohmann::json device_list(const BridgeState& state, std::uint64_t version);

// The descriptor, given in the version 3 form, rewritten for an older message
// version (0, 1 or 2); version 3 or more gets it unchanged.
nlohmann::json downgrade_descriptor(const nlohmann::json& descriptor, std::uint64_t version);

}  // namespace proxy_buttplug
