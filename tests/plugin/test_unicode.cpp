// A host path string through the three conversions, in one table: UTF-8 to
// UTF-16 code units, code units to the controller's wide string
// (string2wchart), and the wide string to a UTF-8 file path.
#include "Classes/ombrel_callback_bridge.h"
#include "analysis/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace ombrel::test {
namespace {

// The units of a wide string up to and including its terminating zero.
std::vector<std::uint32_t> units(const std::unique_ptr<wchar_t[]>& wide) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0;; ++i) {
    out.push_back(static_cast<std::uint32_t>(wide[i]));
    if (wide[i] == 0) return out;
  }
}

// The path's UTF-8 bytes, or "refused" for "locale not supported".
std::string pathOf(const wchar_t* wide) {
  try {
    const std::u8string text = widePathToPath(wide).u8string();
    return std::string(text.begin(), text.end());
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "locale not supported");
    return "refused";
  }
}

struct Row {
  const char* name;
  std::variant<std::string, std::u16string> host;  // UTF-8 from the host, or UTF-16 code units
  std::vector<std::uint32_t> wide;
  std::string path;
};

TEST(Unicode, HostStringToWideStringToPath) {
  const Row rows[] = {
      {"letters", std::string("/abc"), {'/', 'a', 'b', 'c', 0}, "/abc"},
      {"empty", std::string(""), {0}, ""},
      {"e acute", std::string("\xC3\xA9"), {0xE9, 0}, "\xC3\xA9"},
      {"three-byte", std::string("\xE2\x82\xAC"), {0x20AC, 0}, "\xE2\x82\xAC"},
      {"last before the surrogates", std::string("\xED\x9F\xBF"), {0xD7FF, 0}, "\xED\x9F\xBF"},
      {"first after the surrogates", std::string("\xEE\x80\x80"), {0xE000, 0}, "\xEE\x80\x80"},
      {"outside the BMP", std::string("\xF0\x9F\x8E\xB8"), {0x1F3B8, 0}, "\xF0\x9F\x8E\xB8"},
      {"highest code point", std::string("\xF4\x8F\xBF\xBF"), {0x10FFFF, 0}, "\xF4\x8F\xBF\xBF"},
      {"mixed", std::string("a\xF0\x9F\x8E\xB8z"), {'a', 0x1F3B8, 'z', 0}, "a\xF0\x9F\x8E\xB8z"},
      // Bytes that are not UTF-8 become lone surrogates, one per byte, and
      // the path is refused rather than naming some other file.
      {"stray continuation byte", std::string("a\x80"), {'a', 0xDC80, 0}, "refused"},
      {"invalid byte", std::string("\xFF"), {0xDCFF, 0}, "refused"},
      {"truncated sequence", std::string("\xC3"), {0xDCC3, 0}, "refused"},
      {"overlong slash", std::string("\xC0\xAF"), {0xDCC0, 0xDCAF, 0}, "refused"},
      {"encoded surrogate", std::string("\xED\xA0\x80"), {0xDCED, 0xDCA0, 0xDC80, 0}, "refused"},
      {"beyond U+10FFFF", std::string("\xF4\x90\x80\x80"), {0xDCF4, 0xDC90, 0xDC80, 0xDC80, 0}, "refused"},
      {"character then stray byte", std::string("\xF0\x9F\x8E\xB8\xB8"), {0x1F3B8, 0xDCB8, 0}, "refused"},
      // UTF-16 code units: a pair is one character, a lone surrogate its
      // own unit, which the path conversion refuses.
      {"pair", std::u16string(u"\U0001F3B8"), {0x1F3B8, 0}, "\xF0\x9F\x8E\xB8"},
      {"lone high", std::u16string{u'a', char16_t{0xD83C}, u'b'}, {'a', 0xD83C, 'b', 0}, "refused"},
      {"lone low", std::u16string{char16_t{0xDFB8}}, {0xDFB8, 0}, "refused"},
      {"high at the end", std::u16string{u'a', char16_t{0xD83C}}, {'a', 0xD83C, 0}, "refused"},
      {"low before high", std::u16string{char16_t{0xDFB8}, char16_t{0xD83C}}, {0xDFB8, 0xD83C, 0}, "refused"},
      {"two highs then low",
       std::u16string{char16_t{0xD83C}, char16_t{0xD83C}, char16_t{0xDFB8}},
       {0xD83C, 0x1F3B8, 0},
       "refused"},
  };
  for (const Row& row : rows) {
    const std::unique_ptr<wchar_t[]> wide =
        std::holds_alternative<std::string>(row.host)
            ? OmbrelCallbackBridge::string2wchart(std::string_view(std::get<std::string>(row.host)))
            : OmbrelCallbackBridge::string2wchart(std::u16string_view(std::get<std::u16string>(row.host)));
    EXPECT_EQ(units(wide), row.wide) << row.name;
    EXPECT_EQ(pathOf(wide.get()), row.path) << row.name;
  }
}

TEST(Unicode, WideUnitsThatAreNoCodePointAreRefused) {
  for (const wchar_t unit : {wchar_t(0xD800), wchar_t(0xDFFF), wchar_t(0x110000), wchar_t(-1)}) {
    const std::wstring path = std::wstring(L"/tmp/") + unit + L".nam";
    EXPECT_EQ(pathOf(path.c_str()), "refused") << static_cast<std::uint32_t>(unit);
  }
  EXPECT_TRUE(widePathToPath(nullptr).empty());
}

}  // namespace
}  // namespace ombrel::test
