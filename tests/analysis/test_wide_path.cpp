// Conversion of the host's wide path strings to UTF-8 paths.
#include "analysis/wide_path.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// u8string() yields char8_t units, which do not convert to std::string by themselves, so they are
// copied one by one for comparison with plain byte literals.
std::string utf8Of(const wchar_t* path) {
  const std::u8string text = ombrel::widePathToPath(path).u8string();
  return std::string(text.begin(), text.end());
}

// Needs a 32-bit wchar_t, as on Linux and macOS, since 0x1F600 must fit in one unit. The rows
// cover each UTF-8 length; 0xE9, for example, splits into 0xC0 | 3 and 0x80 | 0x29, the bytes C3
// A9.
TEST(WidePath, EachUnitIsOneCodePoint) {
  struct Row {
    const char* name;
    std::wstring wide;
    std::string utf8;
  };
  const Row rows[] = {
      {"ascii", L"/tmp/model.nam", "/tmp/model.nam"},
      {"two bytes", std::wstring(L"/a") + wchar_t(0xE9), "/a\xC3\xA9"},
      {"three bytes", std::wstring(L"/") + wchar_t(0x20AC), "/\xE2\x82\xAC"},
      {"last before the surrogates", std::wstring(1, wchar_t(0xD7FF)), "\xED\x9F\xBF"},
      {"first after the surrogates", std::wstring(1, wchar_t(0xE000)), "\xEE\x80\x80"},
      {"four bytes as one unit", std::wstring(1, wchar_t(0x1F600)), "\xF0\x9F\x98\x80"},
      {"highest code point", std::wstring(1, wchar_t(0x10FFFF)), "\xF4\x8F\xBF\xBF"},
      {"empty", L"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(utf8Of(row.wide.c_str()), row.utf8) << row.name;
}

TEST(WidePath, UnitsThatAreNoCodePointAreRefused) {
  struct Row {
    const char* name;
    wchar_t unit;
  };
  // Both ends of the surrogate range, then the first value past 0x10FFFF.
  const Row rows[] = {{"high surrogate", wchar_t(0xD800)},
                      {"low surrogate", wchar_t(0xDFFF)},
                      {"above the range", wchar_t(0x110000)},
                      {"negative", wchar_t(-1)}};
  for (const Row& row : rows) {
    // The bad unit stands between valid ones, so the whole path must be refused, not cut short or
    // patched.
    const std::wstring path = std::wstring(L"/tmp/") + row.unit + L".nam";
    try {
      ombrel::widePathToPath(path.c_str());
      // Reached only when nothing was thrown. It records the failure without ending the loop, so
      // the remaining rows still run.
      ADD_FAILURE() << row.name << ": no error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "locale not supported") << row.name;
    }
  }
}

TEST(WidePath, NullReadsAsEmpty) { EXPECT_TRUE(ombrel::widePathToPath(nullptr).empty()); }

}  // namespace
