// The three conversions that a host path string goes through before it
// names a file: UTF-8 to UTF-16 code units (the platform's string model),
// UTF-16 to the controller's wide string of one 32-bit unit per character,
// and that wide string to a filesystem path in UTF-8.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ombrel {

// The UTF-16 code units of `utf8`. Each byte that is not part of a
// well-formed UTF-8 sequence (stray continuation bytes, overlong forms,
// encoded surrogates, values beyond U+10FFFF, truncated sequences) becomes
// the lone low surrogate 0xDC00 + byte, so that it can never be mistaken for
// a character: a path holding one fails to convert later instead of naming
// some other file.
std::u16string utf16FromUtf8(std::string_view utf8);

// The zero-terminated wide string of a string of UTF-16 code units: one
// unit per character, where a high surrogate followed by a low one is one
// character (its code point) and any other code unit, a lone surrogate
// included, is its own unit.
std::unique_ptr<wchar_t[]> wideFromUtf16(std::u16string_view utf16);

// Converts a zero-terminated string of 32-bit units, each taken as one
// Unicode code point, to a filesystem path in UTF-8. A unit that is no code
// point (a UTF-16 surrogate half, or a value above 0x10FFFF) throws
// std::runtime_error("locale not supported"). A null pointer reads as an
// empty string.
std::filesystem::path widePathToPath(const wchar_t* path);

}  // namespace ombrel
