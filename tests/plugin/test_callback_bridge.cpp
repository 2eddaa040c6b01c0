#include "plugin_fixture.h"

#include "analysis/ombrel_util.h"

#include <gtest/gtest.h>

#include <string>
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

struct Utf8Case {
  const char* name;
  std::string text;
  std::vector<std::uint32_t> expected;
};

TEST(String2Wchart, HostStringsBecomeOneUnitPerCharacter) {
  const std::vector<Utf8Case> cases = {
      {"letters", "abc", {97, 98, 99, 0}},
      {"empty", "", {0}},
      {"e acute", "\xC3\xA9", {233, 0}},
      {"three-byte", "\xE2\x82\xAC", {0x20AC, 0}},
      {"outside the BMP", "\xF0\x9F\x8E\xB8", {0x1F3B8, 0}},
      {"highest code point", "\xF4\x8F\xBF\xBF", {0x10FFFF, 0}},
      {"mixed",
       "a\xF0\x9F\x8E\xB8"
       "b",
       {97, 0x1F3B8, 98, 0}},
      // Bytes that are not UTF-8 become lone surrogates, one per byte.
      {"stray continuation byte", "a\x80", {97, 0xDC80, 0}},
      {"invalid byte", "\xFF", {0xDCFF, 0}},
      {"truncated sequence", "\xC3", {0xDCC3, 0}},
      {"overlong slash", "\xC0\xAF", {0xDCC0, 0xDCAF, 0}},
      {"encoded surrogate", "\xED\xA0\x80", {0xDCED, 0xDCA0, 0xDC80, 0}},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", {0xDCF4, 0xDC90, 0xDC80, 0xDC80, 0}},
      {"valid character then stray byte", "\xF0\x9F\x8E\xB8\xB8", {0x1F3B8, 0xDCB8, 0}},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(units(OmbrelCallbackBridge::string2wchart(std::string_view(c.text))), c.expected) << c.name;
  }
}

struct Utf16Case {
  const char* name;
  std::u16string text;
  std::vector<std::uint32_t> expected;
};

TEST(String2Wchart, SurrogatePairsCombineAndLoneSurrogatesStayUnits) {
  const std::vector<Utf16Case> cases = {
      {"pair", u"\U0001F3B8", {0x1F3B8, 0}},
      {"lone high", std::u16string{u'a', char16_t{0xD83C}, u'b'}, {97, 0xD83C, 98, 0}},
      {"lone low", std::u16string{char16_t{0xDFB8}}, {0xDFB8, 0}},
      {"high at the end", std::u16string{u'a', char16_t{0xD83C}}, {97, 0xD83C, 0}},
      {"low before high", std::u16string{char16_t{0xDFB8}, char16_t{0xD83C}}, {0xDFB8, 0xD83C, 0}},
      {"two highs then low",
       std::u16string{char16_t{0xD83C}, char16_t{0xD83C}, char16_t{0xDFB8}},
       {0xD83C, 0x1F3B8, 0}},
  };
  for (const Utf16Case& c : cases) {
    EXPECT_EQ(units(OmbrelCallbackBridge::string2wchart(std::u16string_view(c.text))), c.expected) << c.name;
  }
}

TEST(String2Wchart, LoneSurrogateMakesTheControllerRefuseThePath) {
  const auto wide = OmbrelCallbackBridge::string2wchart(std::u16string{u'/', u't', char16_t{0xD83C}});
  try {
    OmbrelUtility::loadNamFile(wide.get());
    FAIL() << "the path was accepted";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "locale not supported");
  }
}

using CallbackBridge = PluginTest;

TEST_F(CallbackBridge, MidiCallbackCWithAnEmptySlotDoesNothing) {
  std::array<float, 1024> g{};
  float factor = 1.0F;
  midiCallbackC(g.data(), g.data(), &factor);
  EXPECT_FALSE(CppBridgeFileNameDataCallback.load());
}

TEST_F(CallbackBridge, SecondRegistrationReplacesTheFirstAndGetsThePointersUnchanged) {
  std::vector<std::string> calls;
  float* seen[3] = {};
  OmbrelCallbackBridge::registerFileNameCallbackWithBlock([&](float*, float*, float*) { calls.push_back("first"); });
  OmbrelCallbackBridge::registerFileNameCallbackWithBlock([&](float* g1, float* g2, float* factor) {
    calls.push_back("second");
    seen[0] = g1;
    seen[1] = g2;
    seen[2] = factor;
  });
  EXPECT_EQ(OmbrelUtility::callBackFunc.load(), &midiCallbackC);

  std::array<float, 1024> g1{};
  std::array<float, 1024> g2{};
  float factor = 1.0F;
  midiCallbackC(g1.data(), g2.data(), &factor);
  EXPECT_EQ(calls, std::vector<std::string>{"second"});
  EXPECT_EQ(seen[0], g1.data());
  EXPECT_EQ(seen[1], g2.data());
  EXPECT_EQ(seen[2], &factor);
}

TEST_F(CallbackBridge, ReplacedHandlerStaysAliveWhileItDelivers) {
  // The handler replaces itself in the middle of its own call; the state it
  // captured must still be there afterwards.
  auto owned = std::make_shared<std::string>("still here");
  std::string seen;
  OmbrelCallbackBridge::registerFileNameCallbackWithBlock([owned, &seen](float*, float*, float*) {
    OmbrelCallbackBridge::registerFileNameCallbackWithBlock({});
    seen = *owned;
  });
  std::weak_ptr<std::string> watch = owned;
  owned.reset();
  std::array<float, 1024> g{};
  float factor = 1.0F;
  midiCallbackC(g.data(), g.data(), &factor);
  EXPECT_EQ(seen, "still here");
  EXPECT_TRUE(watch.expired());
}

TEST_F(CallbackBridge, InitKeepsThePluginAliveAfterTheHostLetsGo) {
  std::weak_ptr<OmbrelPlugin> watch;
  {
    RecordingHost host;
    ASSERT_EQ(host.call("init"), answer(true));
    watch = host.plugin;
  }
  EXPECT_FALSE(watch.expired());
  OmbrelCallbackBridge::registerFileNameCallbackWithBlock({});
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ombrel::test
