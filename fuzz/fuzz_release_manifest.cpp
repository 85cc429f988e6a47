// The release manifest reader and the version parser: any reply body must be
// read or refused, never crash; what is read must read back the same from
// either of the manifest's two forms, and a parsed version must print and
// parse back to the same numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updater.hpp"

namespace {

void check_version(std::string_view text) {
  auto v = updater::parse_version(text);
  if (!v) return;
  std::size_t dots = 0;
  for (char c : text) dots += c == '.';
  if (dots != 2) std::abort();
  std::string canonical = std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
  if (updater::parse_version(canonical) != v) std::abort();
}

bool same(const updater::Manifest& a, const updater::Manifest& b) {
  return a.version == b.version && a.downloads.macos == b.downloads.macos &&
         a.downloads.windows == b.downloads.windows && a.downloads.linux == b.downloads.linux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_version(text);
  auto r = updater::parse_manifest(text);
  if (!r.manifest) {
    if (r.error.empty()) std::abort();
    return 0;
  }
  const auto& m = *r.manifest;
  check_version(m.version);
  nlohmann::json object = {{"version", m.version},
                           {"downloads", {{"macos", m.downloads.macos}, {"windows", m.downloads.windows},
                                          {"linux", m.downloads.linux}}}};
  nlohmann::json array = nlohmann::json::array(
      {m.version, nlohmann::json::array({m.downloads.macos, m.downloads.windows, m.downloads.linux})});
  for (const auto& form : {object, array}) {
    auto again = updater::parse_manifest(form.dump());
    if (!again.manifest || !same(*again.manifest, m)) std::abort();
  }
  return 0;
}
