#pragma once
// The application's build-time configuration: who it is, its one window, its
// icon, the page it carries and what that page may call. Built once by main
// and handed to the shell; nothing in it comes from files or the environment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool operator==(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH": three numbers without leading zeros (a lone 0 is fine).
std::optional<SemVer> parse_semver(std::string_view text);

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string page = "index.html";  // a path of one of the program's own pages
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height;  // no maximum: the window can grow freely
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool focus = true;  // focused when shown
};

// A page served under the shell's own URI scheme.
struct Page {
  std::string path;  // "/index.html"
  std::string mime_type;
  std::string_view bytes;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  SemVer semver;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::string authors;
  std::vector<WindowConfig> windows;
  RgbaImage icon;
  std::vector<Page> pages;
  // No permission is granted to the page: it may call none of the shell's or
  // the plugins' commands, only the program's own (which need none).
};

// The program's configuration; fails when a built-in value is unusable
// (a version that is not MAJOR.MINOR.PATCH, an icon of the wrong size).
Result<AppConfig> build_app_config();

}  // namespace shell
