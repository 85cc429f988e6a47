#pragma once
// The bridge router served on an ephemeral loopback port, with a fresh
// configuration (and so a pairing token) in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"
#include "logger.hpp"
#include "proxy/routers.hpp"
#include "support/server_fixture.hpp"

namespace testing_support {

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "qh-bridge-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    config::reset_for_test();
    config::init(dir_);
    token_ = config::token();
    ASSERT_EQ(token_.size(), 64u);
    server_ = std::make_unique<TestServer>(proxy::bridge_router());
  }

  void TearDown() override {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  unsigned short port() const { return server_->port(); }
  std::string token_query() const { return "?token=" + token_; }
  std::pair<std::string, std::string> bearer() const { return {"authorization", "Bearer " + token_}; }

  // Logs a marker; messages_since() answers the messages logged after the latest one.
  void mark() { logger::write_line("[test] mark " + std::to_string(++marks_)); }
  std::vector<std::string> messages_since() const {
    auto all = recent_messages();
    std::string marker = "[test] mark " + std::to_string(marks_);
    std::vector<std::string> out;
    for (auto it = all.rbegin(); it != all.rend() && *it != marker; ++it) out.insert(out.begin(), *it);
    return out;
  }

  std::filesystem::path dir_;
  std::string token_;
  std::unique_ptr<TestServer> server_;
  int marks_ = 0;
};

// Replaces the client port in "127.0.0.1:12345" with "PORT".
inline std::string mask_port(const std::string& line) {
  static const std::regex PEER(R"(127\.0\.0\.1:\d+)");
  return std::regex_replace(line, PEER, "127.0.0.1:PORT");
}

}  // namespace testing_support
