#pragma once
// The system's name resolver, with a seam for tests.
#include <boost/asio/ip/address.hpp>

#include <functional>
#include <string>
#include <vector>

namespace platform {

struct HostAddresses {
  std::vector<boost::asio::ip::address> addresses;  // IPv4 and IPv6, in the resolver's order
  std::string error;                                // set when the lookup itself failed
};

using HostLookup = std::function<HostAddresses(const std::string& host)>;

// Resolves a host name through getaddrinfo (files, DNS, ... as the system is
// set up). Blocks: call it from the blocking pool. The resolver reads a C
// string, so the caller refuses a name that holds a NUL byte.
HostAddresses lookup_host(const std::string& host);

// Test seam: replaces the resolver (nullptr restores the system's).
void set_host_lookup(HostLookup lookup);

}  // namespace platform
