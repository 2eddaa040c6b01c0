/*
 * Converts a zero-terminated string of 32-bit units to a file system path. Each unit is checked as
 * a code point and then appended as one to four UTF-8 bytes; the path is built only after the
 * whole string has passed.
 */
#include "analysis/wide_path.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ombrel {
namespace {

// The branches follow the payload each length can hold: 7, 11, 16 and 21 bits. The caller has
// already excluded surrogates and values above 0x10FFFF.
void appendUtf8(std::u8string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char8_t>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char8_t>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char8_t>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char8_t>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char8_t>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char8_t>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char8_t>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char8_t>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char8_t>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char8_t>(0x80 | (codePoint & 0x3F)));
  }
}

}  // namespace

std::filesystem::path widePathToPath(const wchar_t* path) {
  static_assert(sizeof(wchar_t) == 4, "wide path strings are 32-bit units");
  std::u8string utf8;
  if (path == nullptr) return std::filesystem::path(utf8);
  for (const wchar_t* unit = path; *unit != L'\0'; ++unit) {
    // The unsigned cast turns a negative unit into a large value, which the upper limit below then
    // rejects.
    const auto codePoint = static_cast<std::uint32_t>(*unit);
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    if (surrogate || codePoint > 0x10FFFF) throw std::runtime_error("locale not supported");
    appendUtf8(utf8, codePoint);
  }
  return std::filesystem::path(utf8);
}

}  // namespace ombrel
