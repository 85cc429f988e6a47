/*
 * Turns a host name into addresses through getaddrinfo, or through a replacement function when one
 * is installed. The replacement is shared by all threads and guarded by a mutex, which is held
 * only while it is copied or changed.
 */
#include "platform/host_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/os_error.hpp"

namespace platform {
namespace {

namespace ip = boost::asio::ip;

std::mutex LOOKUP_MUTEX;
HostLookup LOOKUP_OVERRIDE;

HostAddresses system_lookup(const std::string& host) {
  HostAddresses out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type is asked for, since otherwise the same address can come back once for each
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // errno holds the cause only for EAI_SYSTEM; other codes have their own texts.
    out.error = rc == EAI_SYSTEM ? os_error_text(errno)
                                 : std::string("failed to lookup address information: ") + ::gai_strerror(rc);
    return out;
  }
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, bytes.size());
      out.addresses.emplace_back(ip::address_v4(bytes));
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      // The scope id names the interface a link-local address belongs to, without which it may be
      // unreachable.
      out.addresses.emplace_back(ip::address_v6(bytes, sin6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

HostAddresses lookup_host(const std::string& host) {
  HostLookup lookup;
  {
    std::lock_guard lock(LOOKUP_MUTEX);
    lookup = LOOKUP_OVERRIDE;
  }
  // Called outside the lock, so a slow lookup does not hold up other threads.
  return lookup ? lookup(host) : system_lookup(host);
}

void set_host_lookup(HostLookup lookup) {
  std::lock_guard lock(LOOKUP_MUTEX);
  LOOKUP_OVERRIDE = std::move(lookup);
}

}  // namespace platform
