#include "support/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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
