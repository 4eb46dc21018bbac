#include "lock/inactivity.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::lock {
namespace {

using Clock = Inactivity::Clock;
using std::chrono::milliseconds;

// Generous: these only bound how long a test waits for something that must happen.
constexpr milliseconds kPatience(10000);

// Runs a watcher's loop on a thread of its own and records when each tick came; `onTick`
// (tick numbers from 1) runs as part of the action.
class Loop {
 public:
  explicit Loop(Inactivity& watcher, std::function<void(int tick)> onTick = nullptr)
      : watcher_(watcher), onTick_(std::move(onTick)) {
    ended_ = std::async(std::launch::async, [this] {
      int tick = 0;
      watcher_.start([this, &tick] {
        const auto at = Clock::now();
        // The action runs before the tick counts as seen, so a test that waits for a tick
        // also sees what its action did.
        if (onTick_) onTick_(++tick);
        std::lock_guard lock(mutex_);
        ticks_.push_back(at);
        changed_.notify_all();
      });
    });
  }
  ~Loop() { end(); }

  bool waitForTicks(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return ticks_.size() >= count; });
  }
  std::vector<Clock::time_point> ticks() {
    std::lock_guard lock(mutex_);
    return ticks_;
  }
  // Closes the watcher; true when the loop then returned.
  bool end() {
    watcher_.close();
    return ended_.wait_for(kPatience) == std::future_status::ready;
  }

 private:
  Inactivity& watcher_;
  std::function<void(int)> onTick_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> ticks_;
  std::future<void> ended_;
};

TEST(Inactivity, AnArmedTickerTicksEveryPeriodFromWhenItWasArmed) {
  const auto created = Clock::now();
  Inactivity watcher(60, milliseconds(1), true);
  EXPECT_EQ(watcher.duration(), 60u);
  ASSERT_TRUE(watcher.nextTick());
  EXPECT_GE(*watcher.nextTick(), created + milliseconds(60));

  Loop loop(watcher);
  ASSERT_TRUE(loop.waitForTicks(3));
  auto ticks = loop.ticks();
  for (size_t k = 0; k < ticks.size(); ++k) {
    EXPECT_GE(ticks[k], created + milliseconds(60) * static_cast<int>(k + 1)) << k;
  }
  EXPECT_TRUE(watcher.isArmed());
  EXPECT_TRUE(loop.end());
}

TEST(Inactivity, AStoppedTickerWaitsForRestartThenTicksAFullPeriodLater) {
  Inactivity watcher(40, milliseconds(1), false);
  EXPECT_FALSE(watcher.isArmed());
  EXPECT_FALSE(watcher.nextTick());
  Loop loop(watcher);

  const auto before = Clock::now();
  watcher.restart();
  const auto after = Clock::now();
  ASSERT_TRUE(watcher.nextTick());
  EXPECT_GE(*watcher.nextTick(), before + milliseconds(40));
  EXPECT_LE(*watcher.nextTick(), after + milliseconds(40));
  ASSERT_TRUE(loop.waitForTicks(1));
  EXPECT_GE(loop.ticks()[0], before + milliseconds(40));
}

TEST(Inactivity, RestartPutsTheNextTickAFullPeriodFromNow) {
  Inactivity watcher(10000, milliseconds(1), true);
  Loop loop(watcher);
  const auto first = *watcher.nextTick();
  std::this_thread::sleep_for(milliseconds(20));
  const auto before = Clock::now();
  watcher.restart();
  const auto after = Clock::now();
  ASSERT_TRUE(watcher.nextTick());
  EXPECT_GE(*watcher.nextTick(), before + milliseconds(10000));
  EXPECT_LE(*watcher.nextTick(), after + milliseconds(10000));
  EXPECT_GE(*watcher.nextTick(), first + milliseconds(20));
}

TEST(Inactivity, AStopFromTheActionEndsTheTicksUntilTheNextRestart) {
  Inactivity watcher(20, milliseconds(1), true);
  Loop loop(watcher, [&](int) { watcher.stop(); });
  ASSERT_TRUE(loop.waitForTicks(1));
  // A second tick could only come from a ticker left armed.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(loop.ticks().size(), 1u);
  EXPECT_FALSE(watcher.isArmed());

  const auto restarted = Clock::now();
  watcher.restart();
  ASSERT_TRUE(loop.waitForTicks(2));
  EXPECT_GE(loop.ticks()[1], restarted + milliseconds(20));
}

TEST(Inactivity, AZeroDurationIsNeverArmed) {
  Inactivity watcher(0, milliseconds(1), true);
  EXPECT_FALSE(watcher.isArmed());
  Loop loop(watcher);
  watcher.restart();
  EXPECT_FALSE(watcher.isArmed());
  EXPECT_FALSE(watcher.nextTick());
  EXPECT_TRUE(loop.end());
  EXPECT_TRUE(loop.ticks().empty());
}

TEST(Inactivity, HugeDurationsAreClampedInsteadOfOverflowingTheClock) {
  Inactivity watcher(UINT64_MAX, std::chrono::minutes(1), true);
  ASSERT_TRUE(watcher.nextTick());
  EXPECT_GT(*watcher.nextTick(), Clock::now() + std::chrono::hours(24 * 365));
  Loop loop(watcher);
  watcher.restart();
  EXPECT_GT(*watcher.nextTick(), Clock::now() + std::chrono::hours(24 * 365));
  EXPECT_TRUE(loop.end());
}

TEST(Inactivity, TicksMissedWhileTheActionRunsAreDroppedNotQueued) {
  constexpr milliseconds kPeriod(50);
  Inactivity watcher(50, milliseconds(1), true);
  const auto firstDue = *watcher.nextTick();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::optional<Clock::time_point> dueDuringSecond;
  Loop loop(watcher, [&](int tick) {
    if (tick == 1) released.wait();
    if (tick == 2) dueDuringSecond = watcher.nextTick();
  });
  // Hold the first action until well past four more ticks' worth of schedule.
  while (Clock::now() < firstDue + kPeriod * 9 / 2) std::this_thread::sleep_for(milliseconds(5));
  release.set_value();
  ASSERT_TRUE(loop.waitForTicks(2));
  EXPECT_TRUE(loop.end());
  // The missed ticks left one pending (the second); the next one is on the schedule after
  // the present, not the backlog's next entry.
  ASSERT_TRUE(dueDuringSecond);
  EXPECT_GE(*dueDuringSecond, firstDue + kPeriod * 5);
}

TEST(Inactivity, CloseEndsTheLoopAndKeepsTheTickerStopped) {
  Inactivity watcher(10000, milliseconds(1), true);
  Loop loop(watcher);
  EXPECT_TRUE(loop.end());
  EXPECT_FALSE(watcher.isArmed());
  watcher.restart();
  EXPECT_FALSE(watcher.isArmed());
  // A loop started after close returns at once.
  EXPECT_TRUE(std::async(std::launch::async, [&] { watcher.start([] {}); }).wait_for(kPatience) ==
              std::future_status::ready);
}

TEST(Inactivity, LogLinesNameTheOperation) {
  Inactivity watcher(7, milliseconds(1), false);
  ::testing::internal::CaptureStderr();
  watcher.restart();
  watcher.stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" [Inactivity] restart\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" [Inactivity] stop {duration:7 armed:true}\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace velto::lock
