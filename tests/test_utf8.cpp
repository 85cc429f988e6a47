// UTF-8 checks and the lossy decoder: a table of invalid sequences, and every
// function compared with a plain byte-at-a-time reference on generated input
// (ASCII runs long enough to cross the word-at-a-time scan, multi-byte
// characters, and invalid bytes at every offset).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "http/extract.hpp"

namespace {

// ---- the reference: one sequence at a time ---------------------------------

struct Step {
  std::size_t length;
  bool valid;
};

// A whole valid sequence at p, or the bytes of an invalid one that make one
// replacement (its longest prefix that could still begin a valid sequence, at least 1).
Step reference_step(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  if (c < 0x80) return {1, true};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) { n = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else return {1, false};
  std::size_t i = 1;
  if (i < left && p[i] >= lo && p[i] <= hi) {
    ++i;
    while (i < n && i < left && p[i] >= 0x80 && p[i] <= 0xBF) ++i;
  }
  return {i, i == n};
}

std::string reference_lossy(std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    auto step = reference_step(p + i, bytes.size() - i);
    if (step.valid) out.append(bytes.substr(i, step.length));
    else out.append("\xEF\xBF\xBD");
    i += step.length;
  }
  return out;
}

std::optional<std::string> reference_error(std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    auto step = reference_step(p + i, n - i);
    if (!step.valid) {
      if (i + step.length == n && p[i] >= 0xC2 && p[i] <= 0xF4)
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(step.length) + " bytes from index " + std::to_string(i);
    }
    i += step.length;
  }
  return std::nullopt;
}

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, InvalidSequencesEachBecomeTheirReplacements) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"ascii", "plain text", "plain text", ""},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ""},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", ""},
      {"truncated at the end", "ab\xE2\x82", "ab" + R, "incomplete utf-8 byte sequence from index 2"},
      {"truncated four-byte", "\xF0\x9F\x98", R, "incomplete utf-8 byte sequence from index 0"},
      {"truncated before ascii", "\xF0\x9F" "a", R + "a", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"lone lead byte", "x\xC3", "x" + R, "incomplete utf-8 byte sequence from index 1"},
      {"overlong two-byte", "\xC0\xAF", R + R, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong C1", "\xC1\xBF", R + R, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong three-byte", "\xE0\x80\xAF", R + R + R, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong four-byte", "\xF0\x80\x80\xAF", R + R + R + R, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate low end", "\xED\xA0\x80", R + R + R, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate high end", "a\xED\xBF\xBF", "a" + R + R + R, "invalid utf-8 sequence of 1 bytes from index 1"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"F5 lead", "\xF5\x80\x80\x80", R + R + R + R, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"FF", "\xFF", R, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"stray continuation", "a\x80" "b", "a" + R + "b", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"stray continuations", "\xBF\x80\x80", R + R + R, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"continuation after a whole char", "\xC3\xA9\xA9", "\xC3\xA9" + R, "invalid utf-8 sequence of 1 bytes from index 2"},
      {"cut short by a new lead", "\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"after a long ascii run", std::string(40, 'a') + "\xFF" + std::string(40, 'b'),
       std::string(40, 'a') + R + std::string(40, 'b'), "invalid utf-8 sequence of 1 bytes from index 40"},
      {"NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::utf8_lossy(c.in), c.out) << c.what;
    EXPECT_EQ(http::utf8_valid(c.in), c.error.empty()) << c.what;
    EXPECT_EQ(http::utf8_error(c.in).value_or(""), c.error) << c.what;
  }
}

// Generated input of every kind, at lengths around the scan's 8- and 32-byte
// steps, compared with the reference.
TEST(Utf8, AgreesWithTheReferenceOnGeneratedInput) {
  std::mt19937 random(20261230);
  const std::string pieces[] = {"a", "0123456789abcdef0123456789abcdef", "\xC3\xA9", "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xF4\x8F\xBF\xBF"};
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    const int parts = static_cast<int>(random() % 12);
    for (int k = 0; k < parts; ++k) {
      const unsigned kind = random() % 10;
      if (kind < 7) {
        in += pieces[random() % std::size(pieces)];
      } else if (kind < 9) {
        in += static_cast<char>(random() % 256);  // any byte, often invalid here
      } else {
        in.append(random() % 40, 'x');
      }
    }
    // Sometimes cut off inside the last character.
    if (!in.empty() && random() % 4 == 0) in.pop_back();
    ASSERT_EQ(http::utf8_lossy(in), reference_lossy(in)) << round;
    ASSERT_EQ(http::utf8_error(in), reference_error(in)) << round;
    ASSERT_EQ(http::utf8_valid(in), !reference_error(in).has_value()) << round;
  }
}

// Each invalid byte at every position of a buffer longer than the word steps,
// so that the ASCII scan stops at the right byte wherever it lies.
TEST(Utf8, AnInvalidByteIsFoundAtEveryOffset) {
  for (std::size_t length : {1u, 7u, 8u, 9u, 31u, 32u, 33u, 70u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (char bad : {'\x80', '\xC3', '\xFF'}) {
        std::string in(length, 'k');
        in[at] = bad;
        ASSERT_EQ(http::utf8_lossy(in), reference_lossy(in)) << length << " " << at;
        ASSERT_EQ(http::utf8_error(in), reference_error(in)) << length << " " << at;
        ASSERT_FALSE(http::utf8_valid(in));
      }
    }
  }
}

}  // namespace
