// The one matcher for "this call raises E with exactly this message":
//
//   EXPECT_THAT([&] { nam::get_dsp(data); }, ombrel::test::ThrowsExactly("Unrecognized architecture"));
//   EXPECT_THAT(f, ombrel::test::ThrowsExactly<std::invalid_argument>("Invalid version string: 0.5"));
//
// E defaults to std::runtime_error; an exception of a derived type matches,
// one of another type or a different message fails with both shown.
#pragma once

#include <gmock/gmock.h>

#include <stdexcept>
#include <string>

namespace ombrel::test {

template <class E = std::runtime_error>
auto ThrowsExactly(const std::string& message) {
  return ::testing::ThrowsMessage<E>(::testing::StrEq(message));
}

}  // namespace ombrel::test
