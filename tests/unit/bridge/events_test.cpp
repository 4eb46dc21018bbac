/*
 * Tests the event bridge in both directions. Events delivered from the page fan out to every
 * handler registered under that name, and the handlers run away from the delivering thread. Events
 * sent from native code reach the one sink set with setSink, from any thread, and a send before
 * any sink exists is dropped without fault.
 */
#include "bridge/events.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <thread>

namespace velto::bridge {
namespace {

TEST(Events, PageEventsRunEachHandlerOnATaskOfItsOwn) {
  Tasks tasks;
  Events events(tasks);
  std::mutex mutex;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  std::vector<Json> received;
  for (int i = 0; i < 2; ++i) {
    events.on("app:foreground", [&](const Json& data) {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      received.push_back(data);
      cv.notify_all();
    });
  }
  events.deliverFromPage("app:foreground", Json::array({{{"isInForeground", false}}}));
  events.deliverFromPage("not:subscribed", Json::array());
  std::unique_lock lock(mutex);
  // The predicate is needed because the handlers finish on other threads at any time. The delivery
  // with no subscriber must add nothing, so the count reaches exactly two.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return received.size() == 2; }));
  EXPECT_EQ(received[0], Json::array({{{"isInForeground", false}}}));
  // Neither handler may have run on the test thread.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Events, EmissionsReachTheSinkFromAnyThread) {
  Tasks tasks;
  Events events(tasks);
  events.send("dropped");  // no sink yet: nothing to deliver to, and no fault
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> seen;
  events.setSink([&](const std::string& name, const Json& data) {
    std::lock_guard lock(mutex);
    seen.emplace_back(name, data);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&events, i] { events.send("app:screen:lock", Json::array({i})); });
  }
  for (auto& t : threads) t.join();
  events.send("app:logout");
  // Eight threaded sends plus the last one make nine, so the send made before setSink was not held
  // back and replayed.
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen.back().first, "app:logout");
  EXPECT_EQ(seen.back().second, Json::array());
}

}  // namespace
}  // namespace velto::bridge
