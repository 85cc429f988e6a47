// Values that games and pages send reach the log through real sockets: a line
// feed, a carriage return or a NUL in them never starts a line of its own, a
// huge one is cut, a frame of a million messages makes a handful of lines, and
// the pairing token never shows, wherever a request puts it. Each is checked
// on standard output, in the log file and in "/debug-log".
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "logger.hpp"
#include "proxy/routers.hpp"
#include "proxy_handy_emu.hpp"
#include "support/game_link_fixture.hpp"
#include "support/http_client.hpp"

namespace {

using nlohmann::json;
using testing_support::http_call;
using testing_support::TestServer;

const std::string ELLIPSIS = "\xE2\x80\xA6";
const std::string FORGED = "[07:00:00.000U] [pair] forged by a game";

struct Value {
  const char* name;
  std::string text;
  std::string shown;  // as the line shows it
};

// The outside values of every table: each of them would once have made a line
// of its own, hidden text or flooded the log. `big` is the longest value the
// route takes.
std::vector<Value> values(std::size_t big) {
  return {
      {"line feed", "Game\n" + FORGED, "\"Game\\n" + FORGED + "\""},
      {"carriage return", "Game\r" + FORGED, "\"Game\\r" + FORGED + "\""},
      {"nul", std::string("Game\0", 5) + FORGED, "\"Game\\0" + FORGED + "\""},
      {"huge", std::string(big, 'g'), "\"" + std::string(200, 'g') + "\"" + ELLIPSIS + "(" + std::to_string(big) + " bytes)"},
  };
}

constexpr std::size_t MiB = 1024 * 1024;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LogSafety : public testing_support::RunningServerTest {
 protected:
  void SetUp() override {
    // The log file of this test: the logger opens it anew at the next line.
    state_ = std::filesystem::temp_directory_path() / ("qh-log-safety-" + std::to_string(::getpid()));
    std::filesystem::remove_all(state_);
    ::setenv("XDG_STATE_HOME", state_.c_str(), 1);
    logger::reset_for_test();
    ::testing::internal::CaptureStdout();
    capturing_ = true;
    RunningServerTest::SetUp();
  }
  void TearDown() override {
    RunningServerTest::TearDown();
    // Failures reported while standard output was captured are in it.
    if (HasFailure()) std::cerr << stdout_text().substr(0, 20000);
    std::filesystem::remove_all(state_);
  }

  std::string stdout_text() {
    if (capturing_) {
      logger::flush_stdout();
      stdout_ = ::testing::internal::GetCapturedStdout();
      capturing_ = false;
    }
    return stdout_;
  }
  std::string file_text() const { return read_text(state_ / "Quillamore" / "helper.log"); }
  std::vector<std::string> debug_log() const {
    auto reply = http_call(port(), "GET", "/debug-log", {bearer()});
    EXPECT_EQ(reply.status, 200);
    std::vector<std::string> out;
    for (const auto& line : json::parse(reply.body, nullptr, false).value("lines", json::array()))
      out.push_back(line.get<std::string>());
    return out;
  }

  // Every line of the three outputs is one stamped line, none is the forged
  // line and none holds `never`; each expected message starts a line in all three.
  void check_outputs(const std::vector<std::string>& expected, const std::string& never = {}) {
    static const std::regex STAMPED(R"(^\[\d\d:\d\d:\d\d\.\d\d\dU\] .*)");
    const std::vector<std::pair<const char*, std::vector<std::string>>> outputs = {
        {"stdout", split_lines(stdout_text())}, {"file", split_lines(file_text())}, {"/debug-log", debug_log()}};
    for (const auto& [where, lines] : outputs) {
      for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_match(line, STAMPED)) << where << ": " << line.substr(0, 300);
        EXPECT_FALSE(line.starts_with(FORGED)) << where;
        if (!never.empty()) EXPECT_EQ(line.find(never), std::string::npos) << where << ": " << line.substr(0, 300);
        EXPECT_EQ(line.find('\r'), std::string::npos) << where;
        EXPECT_EQ(line.find('\0'), std::string::npos) << where;
        EXPECT_LE(line.size(), logger::MESSAGE_LIMIT + 16) << where;
      }
      for (const auto& message : expected) {
        const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
          return l.size() > 16 && l.compare(16, message.size(), message) == 0;
        });
        EXPECT_TRUE(found) << where << " lacks " << message.substr(0, 300);
      }
    }
  }

  std::filesystem::path state_;
  bool capturing_ = false;
  std::string stdout_;
};

TEST_F(LogSafety, GameValuesAreQuotedAndCut) {
  std::vector<std::string> expected;
  auto game = open_game(port_);
  const auto id = std::to_string(with_state([](const auto& s) { return s.next_client_id - 1; }));
  for (const auto& v : values(8 * MiB)) {
    SCOPED_TRACE(v.name);
    // The client's name in its handshake.
    ASSERT_TRUE(game->send_text(json::array({{{"RequestServerInfo", {{"Id", 1}, {"ClientName", v.text}}}}}).dump()));
    EXPECT_FALSE(receive_json(*game, 60000).is_string());
    expected.push_back("[buttplug] handshake with " + v.shown + " (msgver requested: 0)");
    // A message type of the game's own.
    ASSERT_TRUE(game->send_text(json::array({{{v.text, json::object({{"Id", 2}})}}}).dump()));
    { auto r = receive_json(*game, 30000); EXPECT_FALSE(r.is_string()) << r.dump().substr(0, 300); }
    expected.push_back("[buttplug] game " + id + " first " + v.shown);
    expected.push_back("[buttplug] unsupported message: " + v.shown);
  }
  check_outputs(expected);
}

TEST_F(LogSafety, PageAndEmulatorValuesAreQuotedAndCut) {
  TestServer lovense(proxy::lovense_router());
  ASSERT_EQ(proxy_handy_emu::enable(0), std::nullopt);
  const unsigned short handy = proxy_handy_emu::listening_port();
  std::vector<std::string> expected;
  // Bodies of these routes are taken up to 2 MiB: the longest value fits in that.
  for (const auto& v : values(2 * MiB - 64)) {
    SCOPED_TRACE(v.name);
    const auto text_post = [&](const json& body) {
      return http_call(lovense.port(), "POST", "/command", {{"content-type", "text/plain"}}, body.dump()).status;
    };
    EXPECT_EQ(text_post({{"command", "PatternV2"}, {"type", v.text}}), 200);
    expected.push_back("[lovense] PatternV2 unknown type=" + v.shown);
    EXPECT_EQ(text_post({{"command", v.text}}), 200);
    expected.push_back("[lovense] command=" + v.shown + " (no handler, returning OK)");
    EXPECT_EQ(text_post({{"command", "Function"}, {"action", v.text}}), 200);
    expected.push_back("[lovense] command=Function action=" + v.shown);
    EXPECT_EQ(http_call(handy, "PUT", "/api/v2/mode", {}, json({{"mode", v.text}}).dump()).status, 200);
    expected.push_back("[handy-emu] mode -> " + v.shown);
  }
  proxy_handy_emu::disable();
  check_outputs(expected);
}

TEST_F(LogSafety, WellBehavedValuesReadAsBefore) {
  TestServer lovense(proxy::lovense_router());
  auto game = open_game(port_);
  ASSERT_TRUE(game->send_text(R"([{"RequestServerInfo":{"Id":1,"ClientName":"Game \"Two\"","MessageVersion":3}}])"));
  EXPECT_FALSE(receive_json(*game, 60000).is_string());
  EXPECT_EQ(http_call(lovense.port(), "GET", "/Function?action=Vibrate:10").status, 200);
  EXPECT_EQ(http_call(lovense.port(), "POST", "/command", {}, R"({"command":"Nope"})").status, 200);
  check_outputs({R"([buttplug] handshake with "Game \"Two\"" (msgver requested: 3))",
                 R"([lovense] GET /Function action="Vibrate:10")",
                 R"([lovense] command="Nope" (no handler, returning OK))"});
}

TEST_F(LogSafety, OneFrameMakesAFewLinesOfEachKind) {
  auto game = open_game(port_);
  const auto id = std::to_string(with_state([](const auto& s) { return s.next_client_id - 1; }));
  // 90,000 malformed messages and a thousand of unsupported types in one
  // frame (a frame of many more items is refused before it is parsed).
  std::string frame = "[1";
  for (int i = 1; i < 90'000; ++i) frame += ",1";
  for (int i = 0; i < 1000; ++i) frame += ",{\"Kind" + std::to_string(i) + "\":{}}";
  frame += ",{\"Ping\":{\"Id\":9}}]";
  ASSERT_TRUE(game->send_text(frame));
  // The replies: one per unsupported message, then the Ping's.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(receive_json(*game, 60000).is_array());
  EXPECT_EQ(receive_json(*game), json::parse(R"([{"Ok":{"Id":9}}])"));
  ASSERT_TRUE(testing_support::wait_for_log(
      [](const std::string& m) { return m.starts_with("[buttplug] 991 more \"first message\""); }));

  const auto lines = split_lines(file_text());
  const auto count = [&](const std::string& start) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(start) == 16; });
  };
  EXPECT_EQ(count("[buttplug] malformed message: 1"), 10);
  EXPECT_EQ(count("[buttplug] unsupported message: "), 10);
  EXPECT_EQ(count("[buttplug] game " + id + " first "), 10);
  check_outputs({"[buttplug] 89990 more \"malformed message\" lines of this message left out",
                 "[buttplug] 990 more \"unsupported message\" lines of this message left out",
                 "[buttplug] 991 more \"first message\" lines of this message left out"});
  EXPECT_LT(lines.size(), 100u);
}

TEST_F(LogSafety, TheTokenNeverShowsWhereverARequestPutsIt) {
  std::string upper = token_;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string encoded;
  for (char c : token_) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
    encoded += hex;
  }
  const std::vector<std::string> targets = {
      "/nope?x=" + token_,         "/nope?" + token_,           "/nope?token%3D" + token_,
      "/nope?tok%65n=" + token_,   "/localip/" + token_,        "/nope?x=" + upper,
      "/nope?x=" + encoded,        "/nope?x=" + encoded.substr(0, 60) + token_.substr(20),
      "/" + token_ + "/" + token_,
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(http_call(port(), "GET", target).status, 401);
  }
  // The token in the user agent and in a body, with detailed logging on.
  std::string error;
  config::set_debug_logging(10, &error);
  EXPECT_EQ(http_call(port(), "POST", "/log", {{"user-agent", "agent " + token_}, {"content-type", "text/plain"}},
                      "line " + token_)
                .status,
            401);
  ASSERT_TRUE(testing_support::wait_for_log([](const std::string& m) { return m.starts_with("[req] POST /log ->"); }));
  check_outputs({"[req] GET /nope?x=REDACTED from 127.0.0.1:", "[req] GET /nope?REDACTED from",
                 "[req] GET /nope?token%3DREDACTED from", "[req] GET /nope?tok%65n=REDACTED from",
                 "[req] GET /localip/REDACTED from", "[req] GET /REDACTED/REDACTED -> 401",
                 "[req] POST /log from 127.0.0.1:"},
                token_.substr(0, 16));
  const std::string all = stdout_text() + file_text();
  for (const auto& form : {token_, upper, encoded, token_.substr(20), encoded.substr(0, 60)})
    EXPECT_EQ(all.find(form), std::string::npos) << form;
  EXPECT_NE(all.find(R"( ua="agent REDACTED" body="line REDACTED")"), std::string::npos);
}

}  // namespace
