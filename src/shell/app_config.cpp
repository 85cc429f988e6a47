/*
 * Assembles the program's configuration from values built into it. Two of them are checked on the
 * way, the version text through parse_semver and the byte size of the icon; the first that does
 * not fit ends the build with a failure message, otherwise the filled record is moved into the
 * result.
 */
#include "shell/app_config.hpp"

#include <charconv>

#include "shell/assets.hpp"
#include "version.hpp"

namespace shell {

namespace {

constexpr std::uint32_t ICON_SIDE = 512;

// Digits only: "0" passes, while "", "07" and "+1" do not. A number too large for 64 bits is
// refused through ec.
std::optional<std::uint64_t> parse_number(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Parsing stops at the first character that is no digit, so "1a" leaves end short of the text's
  // end.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  std::uint64_t numbers[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[i] = *number;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return SemVer{numbers[0], numbers[1], numbers[2]};
}

Result<AppConfig> build_app_config() {
  AppConfig cfg;
  cfg.product_name = app::PRODUCT_NAME;
  cfg.version = app::VERSION;
  auto semver = parse_semver(cfg.version);
  if (!semver) return Result<AppConfig>::failure("invalid version " + cfg.version + ": expected MAJOR.MINOR.PATCH");
  cfg.semver = *semver;
  cfg.identifier = app::IDENTIFIER;
  cfg.package_name = "quillamore-helper";
  cfg.description = "Local bridge for Quillamore: Quest VR (TCP\u2194WebSocket) and Lovense Game Link emulator.";
  cfg.authors = "Quillamore";

  WindowConfig main;
  main.label = "main";
  main.title = app::PRODUCT_NAME;
  main.page = "index.html";
  main.width = 720;
  main.height = 560;
  main.min_width = 480;
  main.min_height = 360;
  main.visible = false;  // the program starts with nothing but its tray icon
  cfg.windows.push_back(main);

  // 512 * 512 * 4 = 1048576 bytes, four for each pixel.
  if (assets::ICON_RGBA_SIZE != std::size_t{ICON_SIDE} * ICON_SIDE * 4)
    return Result<AppConfig>::failure("invalid icon: " + std::to_string(assets::ICON_RGBA_SIZE) +
                                      " bytes, expected 512x512 RGBA");
  cfg.icon = RgbaImage{assets::ICON_RGBA, ICON_SIDE, ICON_SIDE};

  // The page only views the built-in array, which lives as long as the program.
  cfg.pages.push_back(Page{"/index.html", "text/html; charset=utf-8",
                           std::string_view(reinterpret_cast<const char*>(assets::INDEX_HTML),
                                            assets::INDEX_HTML_SIZE)});
  return Result<AppConfig>::ok(std::move(cfg));
}

}  // namespace shell
