#pragma once
// The bridge served in the benchmark's own process, and the small sums the
// benchmarks that measure it share.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config.hpp"
#include "http/http.hpp"
#include "platform/runtime.hpp"
#include "proxy/routers.hpp"

namespace bench_support {

inline double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The bridge with a fresh configuration, served once for every benchmark of
// the process, on a run time of `workers` threads (0: the program's default)
// that the first call starts.
inline unsigned short bridge_port(unsigned workers) {
  static unsigned short port = [workers] {
    runtime::start(workers);
    std::string dir = (std::filesystem::temp_directory_path() / "qh-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    config::init(dir);
    auto bound = http::bind("127.0.0.1", 0);
    if (!bound.listener) std::abort();
    runtime::spawn(http::serve(bound.listener, proxy::bridge_router()), "bench bridge");
    static auto keep = bound.listener;
    return bound.listener->port();
  }();
  return port;
}

}  // namespace bench_support
