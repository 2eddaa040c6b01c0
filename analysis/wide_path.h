// Conversion of the host's wide path strings.
#pragma once

#include <filesystem>

namespace ombrel {

// Converts a zero-terminated string of 32-bit units, each taken as one
// Unicode code point, to a filesystem path in UTF-8. A unit that is no code
// point (a UTF-16 surrogate half, or a value above 0x10FFFF) throws
// std::runtime_error("locale not supported"). A null pointer reads as an
// empty string.
std::filesystem::path widePathToPath(const wchar_t* path);

}  // namespace ombrel
