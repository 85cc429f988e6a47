// The TCode server: the token rules, the line cutter, and real game streams
// over loopback with the coalescer's clock moved by the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "config.hpp"
#include "http/http.hpp"
#include "logger.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "proxy_tcode.hpp"
#include "support/child_test.hpp"
#include "support/collected_messages.hpp"
#include "support/http_client.hpp"
#include "support/log_mark.hpp"
#include "support/tcp_client.hpp"

using namespace testing_support;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using proxy_tcode::AxisTarget;
using proxy_tcode::Ignored;
using proxy_tcode::Pending;
using proxy_tcode::StopAll;
using proxy_tcode::TokenAction;

namespace {

const float MID = 5000 / 99.99f;
const std::string STOP = R"({"axis":"STOP","pos_pct":0.0,"type":"tcode-cmd"})";

TokenAction at(std::string axis, float pos, std::optional<std::uint32_t> interval = std::nullopt) {
  return AxisTarget{std::move(axis), Pending{interval, pos}};
}

std::string show(const TokenAction& a) {
  if (std::holds_alternative<Ignored>(a)) return "ignored";
  if (std::holds_alternative<StopAll>(a)) return "stop";
  const auto& t = std::get<AxisTarget>(a);
  return proxy_tcode::axis_message(t.axis, t.target).dump();
}

TEST(TCodeToken, RulesAndExamples) {
  const std::pair<const char*, TokenAction> cases[] = {
      // position, interval and letter case
      {"L0500", at("L0", MID)},
      {"L0500I400", at("L0", MID, 400)},
      {"l0500i400", at("L0", MID, 400)},
      // 3, 4 and 5 value digits; fewer or more are ignored
      {"L05", Ignored{}},
      {"L050", Ignored{}},
      {"L0050", at("L0", 500 / 99.99f)},
      {"L05000", at("L0", MID)},
      {"L050000", at("L0", MID)},
      {"L0500000", Ignored{}},
      {"L0x500", Ignored{}},
      {"L09999", at("L0", 100.0f)},
      {"L099999", at("L0", 100.0f)},
      {"L0000", at("L0", 0.0f)},
      // axis names
      {"L1500", Ignored{}},
      {"L2500", Ignored{}},
      {"R1500", Ignored{}},
      {"R2500", Ignored{}},
      {"V1500", at("V1", MID)},
      {"A0500", Ignored{}},
      {"D0", Ignored{}},
      {"D0500", Ignored{}},
      {"d0500", Ignored{}},
      {"L3500", at("L3", MID)},
      {"r9500", at("R9", MID)},
      {"V9999", at("V9", 9990 / 99.99f)},  // axis V9, three value digits
      {"LL500", Ignored{}},
      {"L", Ignored{}},
      {"L0", Ignored{}},
      {"\xc3\xa9", Ignored{}},
      {"L0\xc3\xa9", Ignored{}},
      // interval
      {"L0500I", at("L0", MID)},
      {"L0500Ix", at("L0", MID)},
      {"L0500I0400", at("L0", MID, 400)},
      {"L0500I4294967295", at("L0", MID, 4294967295u)},
      {"L0500I4294967296", at("L0", MID)},
      {"L0500I99999999999999999999999", at("L0", MID)},
      {"L0500I400S20", at("L0", MID, 400)},
      {"L0500S200", at("L0", MID)},
      {"L0500I+400", at("L0", MID)},
      {"L0500xI400", at("L0", MID)},
      // stop
      {"DSTOP", StopAll{}},
      {"dstop", StopAll{}},
      {"DStop", StopAll{}},
      {"DSTOPX", Ignored{}},
      {"DSTO", Ignored{}},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(show(proxy_tcode::parse_token(token)), show(want)) << token;
}

TEST(TCodeMessage, ExactText) {
  EXPECT_EQ(proxy_tcode::axis_message("L0", {400, MID}).dump(),
            R"({"axis":"L0","dur_ms":400,"pos_pct":50.005001068115234,"type":"tcode-cmd"})");
  EXPECT_EQ(proxy_tcode::axis_message("R3", {std::nullopt, 0.0f}).dump(),
            R"({"axis":"R3","dur_ms":null,"pos_pct":0.0,"type":"tcode-cmd"})");
  EXPECT_EQ(proxy_tcode::axis_message("V9", {4294967295u, 100.0f}).dump(),
            R"({"axis":"V9","dur_ms":4294967295,"pos_pct":100.0,"type":"tcode-cmd"})");
  EXPECT_EQ(show(proxy_tcode::parse_token("L0050")),
            R"({"axis":"L0","dur_ms":null,"pos_pct":5.000500202178955,"type":"tcode-cmd"})");
  EXPECT_EQ(show(proxy_tcode::parse_token("L0600")),
            R"({"axis":"L0","dur_ms":null,"pos_pct":60.00600051879883,"type":"tcode-cmd"})");
  EXPECT_EQ(proxy_tcode::stop_message().dump(), STOP);
}

// Every position a token can give prints as a shortest text that reads back
// as the widened double, always with a fraction part.
TEST(TCodeMessage, EveryPositionPrintsShortestWithFraction) {
  for (int v = 0; v <= 9999; ++v) {
    char token[8];
    std::snprintf(token, sizeof token, "L0%04d", v);
    auto action = proxy_tcode::parse_token(token);
    ASSERT_TRUE(std::holds_alternative<AxisTarget>(action)) << token;
    const double widened = std::get<AxisTarget>(action).target.pos_pct;
    ASSERT_GE(widened, 0.0);
    ASSERT_LE(widened, 100.0);
    std::string text = proxy_tcode::axis_message("L0", std::get<AxisTarget>(action).target).at("pos_pct").dump();
    char shortest[64];
    auto end = std::to_chars(shortest, shortest + sizeof shortest, widened).ptr;
    std::size_t shortest_len = static_cast<std::size_t>(end - shortest);
    if (std::string_view(shortest, shortest_len).find('.') == std::string_view::npos) shortest_len += 2;  // "100" -> "100.0"
    EXPECT_NE(text.find('.'), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), widened) << text;
    EXPECT_EQ(text.size(), shortest_len) << text;
  }
}

// ---------------------------------------------------------------- line cutting

std::vector<std::string> cut(const std::vector<std::string>& reads, proxy_tcode::LineBuffer* keep = nullptr) {
  proxy_tcode::LineBuffer own;
  auto& buffer = keep ? *keep : own;
  std::vector<std::string> lines;
  for (const auto& r : reads) {
    proxy_tcode::drain_lines(buffer, r, [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_LE(buffer.bytes.size(), proxy_tcode::MAX_LINE);
  }
  return lines;
}

TEST(TCodeLines, LineEndsAndSplitReads) {
  using Lines = std::vector<std::string>;
  const std::pair<Lines, Lines> cases[] = {
      {{"a\nb\rc\r\nd"}, {"a", "b", "c"}},        // LF, CR, CR LF; "d" waits for its end
      {{"a\r", "\nb\n"}, {"a", "", "b"}},          // CR and its LF in two reads: an extra empty line
      {{"L05", "00I4", "00\n"}, {"L0500I400"}},    // one line over three reads
      {{"L0500", "\r\n", "R0300\r"}, {"L0500", "R0300"}},
      {{"\n\n\r\r\n"}, {"", "", "", ""}},
      {{"no end", " at all"}, {}},
  };
  for (const auto& [reads, want] : cases) EXPECT_EQ(cut(reads), want) << reads.front();
}

TEST(TCodeLines, OverlongLineIsDroppedUpToItsEnd) {
  const std::string full(proxy_tcode::MAX_LINE, 'x');
  EXPECT_EQ(cut({full + "\n"}), std::vector<std::string>{full}) << "a line of exactly the limit is kept";
  EXPECT_EQ(cut({full + "x\nL0500\n"}), std::vector<std::string>{"L0500"});
  EXPECT_EQ(cut({std::string(60000, 'x'), std::string(6000, 'x') + "\nL0500\n"}), std::vector<std::string>{"L0500"});

  // A game that streams without line ends holds at most the limit in memory.
  proxy_tcode::LineBuffer buffer;
  std::vector<std::string> reads(200, std::string(proxy_tcode::READ_CHUNK, 'x'));
  EXPECT_TRUE(cut(reads, &buffer).empty());
  EXPECT_TRUE(buffer.overlong);
  EXPECT_EQ(cut({"tail\r", "\nL0500\nR0", "300\n"}, &buffer), (std::vector<std::string>{"", "L0500", "R0300"}));
  EXPECT_FALSE(buffer.overlong);
}

TEST(TCodeLines, TokensSplitAtUnicodeWhiteSpace) {
  using Tokens = std::vector<std::string>;
  const std::pair<std::string, Tokens> cases[] = {
      {"  L0500 \t R0300\x0b\x0c", {"L0500", "R0300"}},
      {"L0500\xc2\xa0R0300\xe3\x80\x80V0100\xe2\x80\xa8L3100\xc2\x85R3100\xe2\x80\x8aV3100\xe1\x9a\x80V4100",
       {"L0500", "R0300", "V0100", "L3100", "R3100", "V3100", "V4100"}},
      {"L0500\xe2\x80\x8bR0300", {"L0500\xe2\x80\x8bR0300"}},  // a zero-width space is not white space
      {"L0500\x1cR0300", {"L0500\x1cR0300"}},
      {"", {}},
      {" \xe2\x80\xaf\xe2\x81\x9f ", {}},
  };
  for (const auto& [text, want] : cases) {
    Tokens got;
    proxy_tcode::split_tokens(text, [&](std::string_view t) { got.emplace_back(t); });
    EXPECT_EQ(got, want) << text;
  }
}

TEST(TCodeLines, HttpRequestLinesAreToldApart) {
  const std::pair<const char*, bool> cases[] = {
      {"POST / HTTP/1.1", true},
      {"GET /x?L0500 HTTP/1.0", true},
      {"OPTIONS * HTTP/1.1", true},
      {"get\t/  HTTP/1.1 ", true},  // any method word, white space between and around
      {"M-SEARCH * HTTP/1.1", true},
      {"L0500 R0300 V0100", false},
      {"L0500 R0300 HTTP/1.1x", false},
      {"POST / HTTP/2", false},
      {"POST / HTTP/1.x", false},
      {"POST HTTP/1.1", false},
      {"POST / HTTP/1.1 L0500", false},
      {"PO(ST / HTTP/1.1", false},
      {"", false},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(proxy_tcode::is_http_request_line(line), want) << line;

  // Only the first line with content decides; from a request line on nothing is admitted.
  const std::pair<std::vector<std::string>, std::vector<bool>> streams[] = {
      {{"", " \t", "POST / HTTP/1.1", "", "L0999I100"}, {true, true, false, false, false}},
      {{"\xff\xfe", "GET / HTTP/1.1"}, {true, false}},  // a line that is not UTF-8 has no content
      {{"L0500", "POST / HTTP/1.1", "R0300"}, {true, true, true}},
  };
  for (const auto& [lines, want] : streams) {
    proxy_tcode::FirstLineCheck check;
    std::vector<bool> got;
    for (const auto& line : lines) got.push_back(check.admits(line));
    EXPECT_EQ(got, want) << lines.front();
  }
}

// ---------------------------------------------------------------- the server

std::map<std::string, Pending> pending() {
  auto& slot = proxy_tcode::STATE();
  std::lock_guard lock(slot.mutex);
  return slot.state.pending;
}

bool eventually(const std::function<bool()>& pred, int timeout_ms = 3000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<std::string> texts(const std::vector<json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.dump());
  std::sort(out.begin(), out.end());  // the order within one tick is not defined
  return out;
}

std::string mask_port(const std::string& line) {
  static const std::regex PEER(R"(127\.0\.0\.1:\d+)");
  return std::regex_replace(line, PEER, "127.0.0.1:PORT");
}

class TCodeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::freeze_mono();  // only the test moves the coalescer's clock
    runtime::start(4);
    proxy_tcode::set_message_sink(&Collected::push);
  }
  void TearDown() override {
    proxy_tcode::disable();
    proxy_tcode::set_message_sink(nullptr);
    Collected::take();
  }
  // Closes a game's connection and takes the stop message its end sends.
  static void leave(TcpClient& game) {
    game.close();
    EXPECT_EQ(take(1), std::vector<std::string>{STOP});
  }

  // Starts the server on a port of the system's choice, waits for the
  // coalescer's first tick and forgets the start's messages.
  unsigned short start() {
    auto before = proxy_tcode::tick_count();
    EXPECT_EQ(proxy_tcode::enable(0), std::nullopt);
    EXPECT_TRUE(eventually([&] { return proxy_tcode::tick_count() > before; })) << "the first tick comes at once";
    Collected::take();
    return proxy_tcode::listening_port();
  }
  // Moves the clock on by n periods and waits until the coalescer has run them all.
  static void tick(int n = 1) {
    auto before = proxy_tcode::tick_count();
    platform::advance_mono(proxy_tcode::TICK_PERIOD * n);
    EXPECT_TRUE(eventually([&] { return proxy_tcode::tick_count() >= before + n; }));
  }
  static std::vector<std::string> take(std::size_t n) {
    EXPECT_TRUE(Collected::wait_for(n));
    return texts(Collected::take());
  }
};

TEST_F(TCodeServer, EnableAndDisableSequence) {
  LogMark log;
  EXPECT_EQ(proxy_tcode::enable(0), std::nullopt);
  EXPECT_EQ(log.lines_with("[tcode]"),
            (std::vector<std::string>{"[tcode] server stopped", "[tcode] server listening on 127.0.0.1:0"}));
  EXPECT_EQ(take(1), std::vector<std::string>{STOP}) << "a real start begins with a stop";
  const auto port = proxy_tcode::listening_port();
  ASSERT_NE(port, 0);

  log.reset();
  EXPECT_EQ(proxy_tcode::enable(0), std::nullopt);
  EXPECT_TRUE(log.lines_with("[tcode]").empty()) << "the port already served: nothing happens";
  EXPECT_EQ(proxy_tcode::listening_port(), port);

  // Another port (here the one the system picked): stop, then bind anew at once.
  EXPECT_EQ(proxy_tcode::enable(port), std::nullopt);
  EXPECT_EQ(log.lines_with("[tcode]"),
            (std::vector<std::string>{"[tcode] server stopped",
                                      "[tcode] server listening on 127.0.0.1:" + std::to_string(port)}));
  EXPECT_EQ(take(1), std::vector<std::string>{STOP});
  EXPECT_EQ(proxy_tcode::listening_port(), port);

  // LAN mode is read by a real start only.
  config::set_lan_mode(true);
  log.reset();
  EXPECT_EQ(proxy_tcode::enable(port), std::nullopt);
  EXPECT_TRUE(log.lines_with("[tcode]").empty());
  proxy_tcode::disable();
  EXPECT_EQ(proxy_tcode::enable(port), std::nullopt);
  EXPECT_EQ(log.lines_with("[tcode]"),
            (std::vector<std::string>{"[tcode] server stopped", "[tcode] server stopped",
                                      "[tcode] server listening on 0.0.0.0:" + std::to_string(port)}));
  config::set_lan_mode(false);

  // A stop logs and sends its message also when nothing runs.
  Collected::take();
  log.reset();
  proxy_tcode::disable();
  proxy_tcode::disable();
  EXPECT_EQ(log.lines_with("[tcode]"), (std::vector<std::string>{"[tcode] server stopped", "[tcode] server stopped"}));
  EXPECT_EQ(take(2), (std::vector<std::string>{STOP, STOP}));
  EXPECT_FALSE(can_connect("127.0.0.1", port)) << "a stop frees the port";
  EXPECT_EQ(proxy_tcode::listening_port(), 0);
}

TEST_F(TCodeServer, BindFailureLeavesTheServerStopped) {
  auto taken = http::bind("127.0.0.1", 0);
  ASSERT_TRUE(taken.listener);
  const auto busy = taken.listener->port();
  const auto old_port = start();

  LogMark log;
  const std::string error = "Address already in use (os error 98)";
  EXPECT_EQ(proxy_tcode::enable(busy), "port_in_use: " + error);
  EXPECT_EQ(log.lines_with("[tcode]"),
            (std::vector<std::string>{"[tcode] server stopped",
                                      "[tcode] bind :" + std::to_string(busy) + " failed: " + error}));
  EXPECT_EQ(take(1), std::vector<std::string>{STOP});
  {
    std::lock_guard lock(proxy_tcode::STATE().mutex);
    EXPECT_FALSE(proxy_tcode::STATE().state.running);
  }
  EXPECT_FALSE(can_connect("127.0.0.1", old_port)) << "the server on the old port was stopped";
  taken.listener->close();
}

TEST_F(TCodeServer, GameStreamIsCutAndCoalesced) {
  const auto port = start();
  LogMark log;
  TcpClient game(port);
  ASSERT_TRUE(game.ok());
  ASSERT_TRUE(log.wait_for_prefix("[tcode] client connected from"));
  EXPECT_EQ(mask_port(log.lines_with("[tcode]").at(0)), "[tcode] client connected from 127.0.0.1:PORT");

  // Two lines within one tick: one message, the later target with its (absent) interval.
  game.send("L0500I400\r\nL0600\n");
  ASSERT_TRUE(eventually([] { return pending() == std::map<std::string, Pending>{{"L0", {std::nullopt, 6000 / 99.99f}}}; }));
  tick();
  EXPECT_EQ(take(1), std::vector<std::string>{R"({"axis":"L0","dur_ms":null,"pos_pct":60.00600051879883,"type":"tcode-cmd"})"});
  EXPECT_TRUE(pending().empty());

  // Three axes on one line: three messages at the next tick; a non-UTF-8 line between others is dropped.
  game.send("L0500 R0300 V0100\n\xff\xfeL3100\nR3200I20\n");
  ASSERT_TRUE(eventually([] { return pending().size() == 4; }));
  EXPECT_FALSE(pending().contains("L3"));
  tick();
  EXPECT_EQ(take(4), (std::vector<std::string>{
                         R"({"axis":"L0","dur_ms":null,"pos_pct":50.005001068115234,"type":"tcode-cmd"})",
                         R"({"axis":"R0","dur_ms":null,"pos_pct":30.003000259399414,"type":"tcode-cmd"})",
                         R"({"axis":"R3","dur_ms":20,"pos_pct":20.00200080871582,"type":"tcode-cmd"})",
                         R"({"axis":"V0","dur_ms":null,"pos_pct":10.00100040435791,"type":"tcode-cmd"})"}));

  // A stop goes out at once; what follows it on the line waits for the tick.
  game.send("DSTOP L0500\n");
  EXPECT_EQ(take(1), std::vector<std::string>{STOP});
  ASSERT_TRUE(eventually([] { return pending().size() == 1; }));
  tick();
  EXPECT_EQ(take(1), std::vector<std::string>{R"({"axis":"L0","dur_ms":null,"pos_pct":50.005001068115234,"type":"tcode-cmd"})"});

  // Late ticks catch up back to back, still one message per axis.
  game.send("V5999\n");
  ASSERT_TRUE(eventually([] { return pending().size() == 1; }));
  tick(5);
  EXPECT_EQ(take(1).size(), 1u);
  EXPECT_TRUE(Collected::take().empty());

  // An unfinished line is never processed, also not when the game leaves.
  game.send("L0500");
  leave(game);
  ASSERT_TRUE(log.wait_for_line("[tcode] client disconnected, emitting StopAllDevices to browser"));
  EXPECT_TRUE(pending().empty());
}

TEST_F(TCodeServer, GamesShareTargetsAndAnEndClearsThemAll) {
  const auto port = start();
  TcpClient first(port), second(port);
  ASSERT_TRUE(first.ok() && second.ok());
  first.send("L0100 R0100\n");
  ASSERT_TRUE(eventually([] { return pending().size() == 2; }));
  second.send("L0900\n");
  ASSERT_TRUE(eventually([] { return pending().at("L0").pos_pct == 9000 / 99.99f; })) << "the last target wins";
  leave(second);
  ASSERT_TRUE(eventually([] { return pending().empty(); })) << "every axis, whichever game set it";
  first.send("V0100\n");
  ASSERT_TRUE(eventually([] { return pending().size() == 1; }));
  tick();
  EXPECT_EQ(take(1).size(), 1u);
  leave(first);
}

TEST_F(TCodeServer, GameOutlivesAStop) {
  auto port = start();
  LogMark log;
  TcpClient game(port);
  ASSERT_TRUE(game.ok());
  ASSERT_TRUE(log.wait_for_prefix("[tcode] client connected from"));
  proxy_tcode::disable();
  EXPECT_EQ(take(1), std::vector<std::string>{STOP});
  EXPECT_FALSE(can_connect("127.0.0.1", port));

  // Still read while stopped: targets wait, a stop still goes out.
  game.send("L0500\n");
  ASSERT_TRUE(eventually([] { return pending().contains("L0"); }));
  game.send("DSTOP\n");
  EXPECT_EQ(take(1), std::vector<std::string>{STOP});
  ASSERT_TRUE(eventually([] { return pending().empty(); }));
  game.send("R0500\n");
  ASSERT_TRUE(eventually([] { return pending().contains("R0"); }));
  platform::advance_mono(1s);

  // The next start empties what waited; from then on the old game's commands are sent.
  start();
  EXPECT_TRUE(pending().empty());
  game.send("L0600\n");
  ASSERT_TRUE(eventually([] { return pending().size() == 1; }));
  tick();
  EXPECT_EQ(take(1), std::vector<std::string>{R"({"axis":"L0","dur_ms":null,"pos_pct":60.00600051879883,"type":"tcode-cmd"})"});
  EXPECT_TRUE(game.still_open());
  leave(game);
}

// A web page can send a request to the port; its body must not drive a
// stroker. The connection is closed with none of its lines processed.
TEST_F(TCodeServer, CrossProtocolRequestIsClosedUnprocessed) {
  const auto port = start();
  LogMark log;
  TcpClient page(port);
  ASSERT_TRUE(page.ok());
  page.send("POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nContent-Type: text/plain;charset=UTF-8\r\nContent-Length: 10\r\n\r\nL0999I100\n");
  EXPECT_TRUE(page.wait_closed());
  EXPECT_TRUE(log.wait_for([](const std::string& line) {
    return mask_port(line) == "[tcode] client 127.0.0.1:PORT sent an HTTP request line: closed as a cross-protocol request";
  }));
  EXPECT_EQ(log.lines_with("[tcode] client disconnected").size(), 0u);
  EXPECT_TRUE(pending().empty());
  tick();
  EXPECT_TRUE(Collected::take().empty()) << "nothing reached the web app, not even a stop";

  // A game's stream is read as before, also when a line like a request line comes later.
  TcpClient game(port);
  ASSERT_TRUE(game.ok());
  game.send("\r\nL0500\nPOST / HTTP/1.1\nR0300\n");
  ASSERT_TRUE(eventually([] { return pending().size() == 2; }));
  tick();
  EXPECT_EQ(take(2).size(), 2u);
  leave(game);
}

// Out of file descriptors, accepts fail until some are freed: the server logs
// the failure and waits before it tries again, instead of spinning.
TEST_F(TCodeServer, FailedAcceptWaitsBeforeRetrying) {
  const auto port = start();
  LogMark log;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe) + 8;
  ::close(probe);
  // The sanitizers check types through a pipe, which a full table would fail:
  // let the pause timer's first checks run while descriptors are still free.
  {
    std::promise<void> warm;
    boost::asio::steady_timer timer(runtime::io(), 0ms);
    timer.async_wait([&](const boost::system::error_code&) { warm.set_value(); });
    warm.get_future().wait();
  }
  std::vector<int> fillers;
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string failure = "[tcode] accept error: Too many open files (os error 24)";
  bool failed = log.wait_for_line(failure);

  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(log.wait_for_prefix("[tcode] client connected from"));
  EXPECT_EQ(log.lines_with("[tcode] accept error").size(), 1u);
  ::close(client);
  EXPECT_EQ(take(1), std::vector<std::string>{STOP});
}

// ---------------------------------------------------------------- few file handles

// A TCode server and an HTTP server with "/healthz", the latter served as the
// program serves its bridge and Lovense emulator (both awaited together), in
// a process with few file handles. QH_CHILD_LIMIT "N" sets the limit to N
// before anything is bound; "+N" lowers it, once everything listens, to the
// handles open then plus N.
asio::awaitable<void> serve_both(std::shared_ptr<http::Listener> a, std::shared_ptr<http::Listener> b,
                                 std::shared_ptr<const http::Router> router) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (http::serve(a, router) || http::serve(b, router));
}

TEST(TCodeChild, DISABLED_ServeWithFewHandles) {
  const auto dir = child_dir();
  const char* limit = std::getenv("QH_CHILD_LIMIT");
  if (!dir || !limit) GTEST_SKIP() << "run by the file-handle tests only";
  const bool lower_later = limit[0] == '+';
  const rlim_t handles = std::strtoul(limit + (lower_later ? 1 : 0), nullptr, 10);
  if (!lower_later) ASSERT_TRUE(set_file_limit(handles));
  runtime::start();
  // The log's standard-output writer thread starts with its first line: here, while handles are free.
  logger::write_line("[test] child serving");
  auto router = std::make_shared<http::Router>();
  router->route("/healthz", "GET", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::text(200, "ok");
  });
  auto bridge = http::bind("127.0.0.1", 0), other = http::bind("127.0.0.1", 0);
  ASSERT_TRUE(bridge.listener && other.listener);
  runtime::spawn(serve_both(bridge.listener, other.listener, router), "servers");
  ASSERT_EQ(proxy_tcode::enable(0), std::nullopt);
  if (lower_later) ASSERT_TRUE(set_file_limit(open_file_handles() + handles));
  publish_number("healthz", bridge.listener->port());
  publish_number("tcode", proxy_tcode::listening_port());
  std::this_thread::sleep_for(120s);
}

constexpr const char* CHILD = "TCodeChild.DISABLED_ServeWithFewHandles";

// Idle games past the cap derived from the handle limit are closed at once,
// so the other servers still accept.
TEST(TCodeFileHandles, IdleGamesPastTheCapLeaveHandlesForTheOtherServers) {
  constexpr int GAMES = 1100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < GAMES + 200) GTEST_SKIP() << "this test needs " << GAMES + 200 << " file handles";
  if (own.rlim_cur < GAMES + 200) ASSERT_TRUE(set_file_limit(GAMES + 200));
  ChildTest child(CHILD, {{"QH_CHILD_LIMIT", "1024"}});
  const auto healthz = static_cast<unsigned short>(child.wait_number("healthz"));
  const auto tcode = static_cast<unsigned short>(child.wait_number("tcode"));
  ASSERT_TRUE(healthz && tcode) << child.process().stdout_text() << child.process().stderr_text();

  std::vector<std::unique_ptr<TcpClient>> games;
  for (int i = 0; i < GAMES; ++i) {
    games.push_back(std::make_unique<TcpClient>(tcode));
    ASSERT_TRUE(games.back()->ok()) << "game " << i;
  }
  EXPECT_TRUE(games.back()->wait_closed()) << "a game past the cap is closed at once";
  EXPECT_TRUE(games.front()->still_open());
  auto answer = http_get(healthz, "/healthz");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "ok");
  const std::string out = child.process().stdout_text();
  EXPECT_EQ(out.find("cannot accept"), std::string::npos) << out;
  const std::string refused = "[tcode] accept error: too many open connections";
  const auto first = out.find(refused);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(refused, first + 1), std::string::npos) << "logged once while the cap holds";
}

// With almost no handle left to the process, games keep coming: the
// sanitised process neither dies nor stops answering.
TEST(TCodeFileHandles, GamesWhenHandlesRunShortLeaveTheProcessServing) {
  ChildTest child(CHILD, {{"QH_CHILD_LIMIT", "+20"}});
  const auto healthz = static_cast<unsigned short>(child.wait_number("healthz"));
  const auto tcode = static_cast<unsigned short>(child.wait_number("tcode"));
  ASSERT_TRUE(healthz && tcode) << child.process().stdout_text() << child.process().stderr_text();
  std::vector<std::unique_ptr<TcpClient>> games;
  for (int i = 0; i < 30; ++i) games.push_back(std::make_unique<TcpClient>(tcode));
  EXPECT_TRUE(games.back()->wait_closed()) << "a game past the cap is closed at once";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http_get(healthz, "/healthz").status, 200) << "request " << i;
  EXPECT_TRUE(child.process().running()) << child.process().stderr_text();
  EXPECT_EQ(child.process().stderr_text().find("runtime error"), std::string::npos) << child.process().stderr_text();
}

}  // namespace
