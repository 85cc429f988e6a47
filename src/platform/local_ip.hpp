#pragma once
#include <functional>
#include <optional>
#include <string>

namespace platform {

// The IPv4 address (dotted decimal) of the interface that carries the default
// route, or nothing when there is no default route or it has no IPv4 address.
std::optional<std::string> local_ipv4();

// Test seam: replaces the lookup (nullptr restores the real one).
void set_local_ipv4_lookup(std::function<std::optional<std::string>()> lookup);

}  // namespace platform
