/*
 * Covers a task queue and a channel messenger. The queue takes work from other threads and runs
 * it, in posting order, on the thread that drains it. The messenger gives a stream handler a new
 * sink for each listener, and that sink goes dead when the listener is replaced or cancelled or
 * the messenger is destroyed.
 */
#include "host/main_queue.h"
#include "host/messenger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace ombrel::host {
namespace {

using namespace std::chrono_literals;

TEST(MainQueue, WorkPostedFromOtherThreadsRunsOnTheDrainingThreadInOrder) {
  MainQueue queue;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      queue.post([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
    }
  });
  // The vectors need no lock: the tasks that fill them run here, inside runUntil, while the poster
  // thread only queues them.
  ASSERT_TRUE(queue.runUntil([&] { return order.size() == 100; }, 60s));
  poster.join();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
  for (std::thread::id id : threads) ASSERT_EQ(id, std::this_thread::get_id());
}

TEST(MainQueue, PostedWorkWaitsUntilTheQueueRuns) {
  MainQueue queue;
  int ran = 0;
  queue.post([&] {
    ++ran;
    queue.post([&] { ++ran; });
  });
  EXPECT_EQ(ran, 0);
  // The count is two because a task posted by a running task is run in the same call, which leaves
  // nothing for runOne to find.
  EXPECT_EQ(queue.runPending(), 2U);
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(queue.runOne(0ms));
}

class RecordingStreamHandler : public StreamHandler {
public:
  std::optional<MethodError> onListen(const Value& arguments, EventSink eventSink) override {
    listens.push_back(arguments);
    sink = std::move(eventSink);
    return std::nullopt;
  }
  std::optional<MethodError> onCancel(const Value&) override {
    ++cancels;
    return std::nullopt;
  }
  std::vector<Value> listens;
  int cancels = 0;
  EventSink sink;
};

TEST(Messenger, SinkOfACancelledOrReplacedListenerSendsNothing) {
  Messenger messenger;
  auto handler = std::make_shared<RecordingStreamHandler>();
  messenger.setStreamHandler("a/events", handler);
  std::vector<Value> first;
  std::vector<Value> second;
  ASSERT_EQ(messenger.listen("a/events", 1, [&](const Value& v) { first.push_back(v); }), std::nullopt);
  // Copied out because the second listen overwrites handler->sink, and the replaced listener's
  // sink is the one to try.
  EventSink firstSink = handler->sink;
  firstSink(Value("one"));
  ASSERT_EQ(messenger.listen("a/events", 2, [&](const Value& v) { second.push_back(v); }), std::nullopt);
  firstSink(Value("stale"));
  handler->sink(Value("two"));
  ASSERT_EQ(messenger.cancel("a/events", nullptr), std::nullopt);
  handler->sink(Value("after cancel"));

  EXPECT_EQ(first, std::vector<Value>{Value("one")});
  EXPECT_EQ(second, std::vector<Value>{Value("two")});
  EXPECT_EQ(handler->listens, (std::vector<Value>{Value(1), Value(2)}));
  // Replacing a listener calls onListen again but not onCancel, so two listens and one explicit
  // cancel leave the count at one.
  EXPECT_EQ(handler->cancels, 1);
}

TEST(Messenger, ChannelsWithoutHandlersAnswerForThemselves) {
  Messenger messenger;
  std::vector<MethodReply> replies;
  messenger.invokeMethod("nobody", MethodCall{"m", {}}, [&](MethodReply r) { replies.push_back(std::move(r)); });
  // The reply is already there when invokeMethod returns; no queue has to run first.
  EXPECT_EQ(replies, std::vector<MethodReply>{NotImplemented{}});
  EXPECT_EQ(messenger.listen("nobody/events", nullptr, [](const Value&) {}),
            (MethodError{"NO_HANDLER", "No stream handler for channel nobody/events", nullptr}));
}

TEST(Messenger, SinkOutlivingItsMessengerSendsNothing) {
  auto handler = std::make_shared<RecordingStreamHandler>();
  int delivered = 0;
  {
    Messenger messenger;
    messenger.setStreamHandler("a/events", handler);
    ASSERT_EQ(messenger.listen("a/events", nullptr, [&](const Value&) { ++delivered; }), std::nullopt);
  }
  // The messenger was destroyed with the block, but the handler still holds the sink it was given.
  handler->sink(Value(1.0));
  EXPECT_EQ(delivered, 0);
}

}  // namespace
}  // namespace ombrel::host
