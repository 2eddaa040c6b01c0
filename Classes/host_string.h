// Host strings arrive as UTF-8; the platform's string model is a sequence
// of UTF-16 code units. This is the step between the two.
#pragma once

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

}  // namespace ombrel
