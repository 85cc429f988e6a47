#pragma once
// Files built into the program (generated from ui/ and icons/ at build time).
#include <cstddef>

namespace shell::assets {

// ui/index.html, the status page.
extern const unsigned char INDEX_HTML[];
extern const std::size_t INDEX_HTML_SIZE;

// icons/icon.rgba: the 512x512 application icon as 8-bit RGBA rows.
extern const unsigned char ICON_RGBA[];
extern const std::size_t ICON_RGBA_SIZE;

}  // namespace shell::assets
