// The status page inside the real program's window, on the test run's X
// server: it loads from the shell's own origin, pairs with the bridge and
// draws the bridge's live log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "gui_support/desktop.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

using namespace testing_support;
using gui_testing::StatusNotifierHost;
using gui_testing::wait_until;

namespace {

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// How many pixels of the PNG lie within `tolerance` of the colour in every channel.
long count_pixels_near(const std::string& png, int r, int g, int b, int tolerance) {
  std::string command = "convert '" + png + "' -depth 8 ppm:- 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  std::string bytes;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) bytes.append(buf, n);
  ::pclose(p);
  // "P6 <width> <height> <max>" and one blank, then RGB triples.
  std::istringstream head(bytes);
  std::string magic;
  int width = 0, height = 0, max = 0;
  head >> magic >> width >> height >> max;
  if (magic != "P6" || max != 255) return -1;
  std::size_t offset = static_cast<std::size_t>(head.tellg()) + 1;
  if (bytes.size() < offset + std::size_t(width) * height * 3) return -1;
  long count = 0;
  for (std::size_t i = offset; i + 2 < bytes.size(); i += 3) {
    auto near = [&](std::size_t at, int want) {
      return std::abs(static_cast<unsigned char>(bytes[at]) - want) <= tolerance;
    };
    if (near(i, r) && near(i + 1, g) && near(i + 2, b)) ++count;
  }
  return count;
}

}  // namespace

TEST(EndToEndStatusWindow, PageLoadsFromItsOwnOriginAndShowsTheLiveBridge) {
  StatusNotifierHost host;
  gui_testing::X11 x11;
  std::string home = make_temp_dir();
  HelperProcess p(QH_BINARY, {{"HOME", home}, {"PATH", "/usr/bin:/bin"}}, home);
  auto item = host.wait_for_item();
  ASSERT_TRUE(item) << p.stdout_text() << p.stderr_text();

  // The hidden window's page pairs at once: the bridge hands the token only to
  // an allowlisted origin, here the shell's own.
  ASSERT_TRUE(p.wait_stdout([](const std::string& s) { return contains(s, "[req] GET /pair -> 200"); }, 20000))
      << p.stdout_text();
  EXPECT_FALSE(contains(p.stdout_text(), "[pair] refused")) << p.stdout_text();

  ASSERT_TRUE(host.click(*item, "Open status"));
  ASSERT_TRUE(wait_until([&] { return x11.window_viewable("Quillamore Helper"); }));
  auto window = x11.find_window("Quillamore Helper");
  ASSERT_TRUE(window);
  std::ostringstream id;
  id << "0x" << std::hex << *window;
  std::filesystem::create_directories(QH_SCREENSHOT_DIR);
  const std::string shot = std::string(QH_SCREENSHOT_DIR) + "/status-window-live.png";
  // Nothing red yet: only unmatched game requests are drawn in red.
  ASSERT_TRUE(wait_until(
      [&] { return gui_testing::screenshot(id.str(), shot) && count_pixels_near(shot, 0x16, 0x17, 0x1b, 0) > 1000; },
      20000))
      << "see " << shot;
  EXPECT_EQ(count_pixels_near(shot, 0xf8, 0x71, 0x71, 24), 0) << "see " << shot;

  // Unmatched game requests reach the log; the page's next refresh draws them in red.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http_get(6010, "/nowhere").status, 404);
  EXPECT_TRUE(wait_until(
      [&] { return gui_testing::screenshot(id.str(), shot) && count_pixels_near(shot, 0xf8, 0x71, 0x71, 24) > 20; },
      20000))
      << "see " << shot;

  ASSERT_TRUE(host.click(*item, "Quit"));
  EXPECT_EQ(p.wait_exit(15000), 0) << p.stderr_text();
}
