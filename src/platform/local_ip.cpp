/*
 * Finds this machine's IPv4 address on the interface that carries the default route. The route
 * table gives the interface name, and the system's interface list then gives the address. A
 * replacement lookup, when set, takes the place of both steps.
 */
#include "platform/local_ip.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace platform {
namespace {

std::mutex LOOKUP_MUTEX;
std::function<std::optional<std::string>()> LOOKUP_OVERRIDE;

// The interface named by the IPv4 default route with the lowest metric.
std::optional<std::string> default_route_interface() {
  std::ifstream in("/proc/net/route");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // header
  std::optional<std::string> best;
  // Starts at the largest value, so a usable route with any smaller metric replaces it.
  unsigned long best_metric = ~0UL;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags_text, refcnt, use, metric_text, mask;
    if (!(fields >> iface >> dest >> gateway >> flags_text >> refcnt >> use >> metric_text >> mask)) continue;
    // The flags column is hexadecimal, while the metric is decimal.
    unsigned long flags = std::stoul(flags_text, nullptr, 16);
    unsigned long metric = std::stoul(metric_text);
    const unsigned long RTF_UP_FLAG = 0x1;
    // An all-zero destination and mask match every address, which makes a default route. Of
    // metrics 600 and 100 the 100 wins; on a tie the earlier line stays.
    if (dest == "00000000" && mask == "00000000" && (flags & RTF_UP_FLAG) && metric < best_metric) {
      best = iface;
      best_metric = metric;
    }
  }
  return best;
}

std::optional<std::string> real_lookup() {
  auto iface = default_route_interface();
  if (!iface) return std::nullopt;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface can be listed without an address, so the null test must precede the family
    // test.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || *iface != it->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) {
      // Copies the text and leaves the loop, so the first IPv4 address wins and the list is still
      // freed below.
      found = text;
      break;
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

std::optional<std::string> local_ipv4() {
  std::function<std::optional<std::string>()> lookup;
  {
    std::lock_guard lock(LOOKUP_MUTEX);
    lookup = LOOKUP_OVERRIDE;
  }
  // An empty override is false here and selects the real lookup.
  return lookup ? lookup() : real_lookup();
}

void set_local_ipv4_lookup(std::function<std::optional<std::string>()> lookup) {
  std::lock_guard lock(LOOKUP_MUTEX);
  LOOKUP_OVERRIDE = std::move(lookup);
}

}  // namespace platform
