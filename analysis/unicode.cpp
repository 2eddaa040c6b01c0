// The host's strings on their way to a file path: UTF-8 from the host,
// UTF-16 code units as the platform's string model holds them, one 32-bit
// unit per character for the controller, and UTF-8 again for the file
// system.
#include "analysis/unicode.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace ombrel {

// wideFromUtf16 stores a whole code point in one wchar_t; a 16-bit type would cut off characters
// above U+FFFF.
static_assert(sizeof(wchar_t) == 4, "wide path strings are 32-bit units");

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Values from 0x10000 up become a surrogate pair: 0x1F600 leaves offset 0xF600, which splits into
// 0xD83D and 0xDE00.
void appendCodePoint(std::u16string& out, char32_t codePoint) {
  if (codePoint < 0x10000) {
    out.push_back(static_cast<char16_t>(codePoint));
    return;
  }
  const char32_t offset = codePoint - 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
}

// Length of the well-formed sequence starting at `pos` and its code point,
// or 0 when none starts there. The ranges of the second byte are those of
// the Unicode table of well-formed byte sequences; they exclude overlong
// forms, surrogates and values beyond U+10FFFF.
std::size_t decodeOne(std::string_view s, std::size_t pos, char32_t& codePoint) {
  // Needs pos < s.size(), since the lead byte is read without a check; codePoint is written only
  // on success.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, and leads above 0xF4 would exceed
  // U+10FFFF, so both fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first so that byte(1) is not read past the end of a truncated sequence.
  if (left < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  // Keeps the lead's payload bits: 5, 4 or 3 for lengths 2, 3 and 4. E2 82 AC starts with 2, then
  // gives 0x82 and finally 0x20AC.
  char32_t value = lead & (0xFFU >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(byte(i))) {
      return 0;
    }
    value = (value << 6) | (byte(i) & 0x3FU);
  }
  codePoint = value;
  return length;
}

// Does no range check of its own; widePathToPath rejects surrogates and values above 0x10FFFF
// first. 0x20AC becomes E2 82 AC.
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

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::u16string utf16FromUtf8(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: a byte yields at most one unit, and a four-byte sequence only two.
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t codePoint = 0;
    const std::size_t length = decodeOne(utf8, pos, codePoint);
    if (length == 0) {
      // Only the one byte is consumed, so decoding resumes at the next: E2 82 41 gives 0xDCE2,
      // 0xDC82 and 0x0041. Bytes below 0x80 always decode, so these units lie in 0xDC80..0xDCFF.
      out.push_back(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(utf8[pos])));
      ++pos;
    } else {
      appendCodePoint(out, codePoint);
      pos += length;
    }
  }
  return out;
}

std::unique_ptr<wchar_t[]> wideFromUtf16(std::u16string_view utf16) {
  // Counting and filling share this test, so the number of units written matches the allocation.
  const auto pairAt = [&](std::size_t i) {
    return i + 1 < utf16.size() && isHighSurrogate(utf16[i]) && isLowSurrogate(utf16[i + 1]);
  };

  std::size_t count = 0;
  for (std::size_t i = 0; i < utf16.size(); i += pairAt(i) ? 2 : 1) {
    ++count;
  }
  auto wide = std::make_unique<wchar_t[]>(count + 1);
  std::size_t out = 0;
  for (std::size_t i = 0; i < utf16.size(); ++out) {
    if (pairAt(i)) {
      // Reverses appendCodePoint: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      const char32_t codePoint = 0x10000 + ((char32_t{utf16[i]} - 0xD800) << 10) + (char32_t{utf16[i + 1]} - 0xDC00);
      wide[out] = static_cast<wchar_t>(codePoint);
      i += 2;
    } else {
      // A zero unit inside the input is copied too, and a reader of the zero-terminated result,
      // such as widePathToPath, stops there.
      wide[out] = static_cast<wchar_t>(utf16[i]);
      ++i;
    }
  }
  wide[count] = 0;
  return wide;
}

std::filesystem::path widePathToPath(const wchar_t* path) {
  std::u8string utf8;
  if (path == nullptr) return std::filesystem::path(utf8);
  for (const wchar_t* unit = path; *unit != L'\0'; ++unit) {
    const auto codePoint = static_cast<std::uint32_t>(*unit);
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    // The lone surrogates that utf16FromUtf8 makes from malformed bytes end here. A negative
    // wchar_t has become a large unsigned value and is rejected as well.
    if (surrogate || codePoint > 0x10FFFF) throw std::runtime_error("locale not supported");
    appendUtf8(utf8, codePoint);
  }
  return std::filesystem::path(utf8);
}

}  // namespace ombrel
