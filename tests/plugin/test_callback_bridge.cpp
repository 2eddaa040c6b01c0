/*
 * Checks the shared handler slot between midiCallbackC and the plugin. Registering a handler fills
 * the slot, midiCallbackC passes its three pointers to whatever is there, and registering an empty
 * function clears it. What a handler captures, the plugin included, lives as long as the slot or a
 * running call holds the handler.
 */
#include "analysis/ombrel_util.h"
#include "plugin_fixture.h"
#include "support/throws_exactly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::test {
namespace {

// 0xD83C is the first half of a surrogate pair, here with no second half. The conversion runs
// outside the lambda, so only loadNamFile is expected to throw.
TEST(String2Wchart, LoneSurrogateMakesTheControllerRefuseThePath) {
  const auto wide = OmbrelCallbackBridge::string2wchart(std::u16string{u'/', u't', char16_t{0xD83C}});
  EXPECT_THAT([&] { OmbrelUtility::loadNamFile(wide.get()); }, ThrowsExactly<std::exception>("locale not supported"));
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
  // With owned reset, the handler's capture is the last owner, so an expired watch proves the
  // replaced handler was destroyed once its call ended.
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
  // The host's own reference is gone, yet the handler that init registered still holds the plugin;
  // emptying the slot drops that last owner.
  EXPECT_FALSE(watch.expired());
  OmbrelCallbackBridge::registerFileNameCallbackWithBlock({});
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ombrel::test
