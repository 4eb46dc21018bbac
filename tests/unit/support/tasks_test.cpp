#include "support/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

namespace velto {
namespace {

TEST(Tasks, AJobThatBlocksDoesNotHoldUpOthers) {
  Tasks tasks;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> otherRan;
  tasks.spawn([released] { released.wait(); });
  tasks.spawn([&otherRan] { otherRan.set_value(); });
  EXPECT_EQ(otherRan.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(tasks.waitIdle(std::chrono::milliseconds(20)));
  release.set_value();
  EXPECT_TRUE(tasks.waitIdle(std::chrono::seconds(5)));
}

TEST(Tasks, EveryJobGetsAWorkerEvenWhileOthersBlock) {
  // Each job waits until all of them run at once, which only works if none waits in a queue.
  Tasks tasks(std::chrono::milliseconds(50));
  constexpr int kJobs = 12;
  std::mutex mutex;
  std::condition_variable allStarted;
  int started = 0;
  std::atomic<int> finished{0};
  for (int round = 0; round < 2; ++round) {  // the second round reuses idle workers
    started = 0;
    for (int i = 0; i < kJobs; ++i) {
      tasks.spawn([&] {
        std::unique_lock lock(mutex);
        ++started;
        allStarted.notify_all();
        if (allStarted.wait_for(lock, std::chrono::seconds(10), [&] { return started == kJobs; })) {
          ++finished;
        }
      });
    }
    ASSERT_TRUE(tasks.waitIdle(std::chrono::seconds(15)));
  }
  EXPECT_EQ(finished, 2 * kJobs);
}

TEST(Tasks, AFaultInAJobStaysInsideIt) {
  Tasks tasks;
  std::atomic<int> after{0};
  tasks.spawn([] { throw std::runtime_error("boom"); });
  tasks.spawn([&after] { after = 1; });
  EXPECT_TRUE(tasks.waitIdle(std::chrono::seconds(5)));
  EXPECT_EQ(after, 1);
}

}  // namespace
}  // namespace velto
