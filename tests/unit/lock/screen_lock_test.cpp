/*
 * Drives a ScreenLock through page loads, sign-in state, manual locks and unlocks, activity
 * reports, foreground changes and shutdown, and checks the events it emits and the state of its
 * inactivity watcher. The fixture gives the lock a settings callback that returns whatever `use`
 * last stored, and an emit callback that records each event together with the lock state read at
 * send time. That lets tests check both the order of events and whether the state changed before
 * or after the page was told. The period unit is one millisecond, so an InactivityPeriod of 80
 * means 80 ms.
 */
#include "lock/screen_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::lock {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Bounds every wait for an event, so a broken lock fails its test after ten seconds instead of
// hanging the run.
constexpr milliseconds kPatience(10000);
// With the unit at 1 ms, 600000 is 600 s. A ticker armed with it never fires during a test, which
// lets tests check whether the ticker is armed without a lock arriving on its own.
constexpr std::uint64_t kNeverTicks = 600000;  // ten minutes in the tests' unit

// The plain text whose hash every config from `settings` carries, so UnlockScreen with it succeeds
// unless a test overwrites Password.
const std::string kPassword = "open sesame";

// Made once: hashing at the product's cost would add a second to every unlock.
const std::string& passwordHash() {
  // A function-local static is built on the first call only, and that first build is safe if two
  // threads reach it at once.
  static const std::string hash = bcryptHash(kPassword, 4).value();
  return hash;
}

// Every config built here carries the shared hash, so a test that only cares about the flags can
// still unlock with kPassword.
models::LockScreenConfig settings(bool enabled, bool afterInactivity, std::uint64_t period,
                                  bool onBackground = false) {
  models::LockScreenConfig config;
  config.Enabled = enabled;
  config.LockAfterInactivity = afterInactivity;
  config.InactivityPeriod = period;
  config.LockOnBackground = onBackground;
  config.Password = passwordHash();
  return config;
}

// The one shape onForeground acts on: a one-element array holding an object whose isInForeground
// member is a boolean. ForegroundEventsOfAnyOtherShapeAreIgnored checks near misses.
Json foreground(bool inForeground) { return Json::array({Json{{"isInForeground", inForeground}}}); }

// A screen lock whose period unit is a millisecond, with settings the test changes at will
// and a record of every event with the lock state at the moment it was sent.
class ScreenLockTest : public ::testing::Test {
 protected:
  // One recorded emit. lockedWhenSent is read inside the emit callback, which tells apart "lock
  // set, then page told" from the reverse.
  struct Sent {
    std::string name;
    bool lockedWhenSent;
    Clock::time_point at;
  };

  void SetUp() override {
    // The callbacks capture `this`, and the emit callback reads `lock` while ScreenLock runs it,
    // including from its watch loop; TearDown therefore shuts the lock down before destroying it.
    lock = std::make_unique<ScreenLock>(
        ScreenLockOptions{.emit =
                              [this](const std::string& name, const Json& data) {
                                // Every event the lock sends carries an empty array as its data.
                                EXPECT_EQ(data, Json::array()) << name;
                                std::lock_guard guard(mutex);
                                sent.push_back({name, lock->IsLocked(), Clock::now()});
                                changed.notify_all();
                              },
                          .settings =
                              [this] {
                                // Returns a copy under the mutex, because the watch loop can read
                                // settings while the test thread calls `use`.
                                std::lock_guard guard(mutex);
                                return current;
                              },
                          .periodUnit = milliseconds(1)});
  }
  void TearDown() override {
    // The watch loop may still be sending; it must end while `lock` can be reached.
    lock->shutdown();
    // Destroyed only after shutdown has returned, so no emit can reach a `lock` that is already
    // gone.
    lock.reset();
  }

  // The new settings take effect at ScreenLock's next read: pageReady, RestartInactivityCheck, a
  // tick, an unlock, and so on.
  void use(models::LockScreenConfig config) {
    std::lock_guard guard(mutex);
    current = std::move(config);
  }
  // Returns a copy, so callers can walk it without holding the mutex while the watch loop appends.
  std::vector<Sent> events() {
    std::lock_guard guard(mutex);
    return sent;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
  }
  size_t count(const std::string& name) {
    size_t n = 0;
    for (const auto& e : events()) n += e.name == name;
    return n;
  }
  // Counts events of this name up to now; the predicate is rechecked on each notify. Returns false
  // once kPatience passes without n of them.
  bool waitFor(const std::string& name, size_t n) {
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, kPatience, [&] {
      size_t seen = 0;
      for (const auto& e : sent) seen += e.name == name;
      return seen >= n;
    });
  }
  // False both when no watcher exists (after shutdown) and when the watcher is stopped.
  bool armed() { return lock->watcher() && lock->watcher()->isArmed(); }

  // Signed in, page loaded, screen locked by hand.
  void lockedWith(models::LockScreenConfig config) {
    // The order matters: pageReady creates the watcher from these settings, and sign-in must come
    // before LockScreen because a lock while signed out is ignored.
    use(std::move(config));
    lock->pageReady();
    lock->setAuthenticated(true);
    lock->LockScreen();
    // A fatal failure here only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test.
    ASSERT_TRUE(lock->IsLocked());
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Sent> sent;
  models::LockScreenConfig current = settings(false, false, 10);
  std::unique_ptr<ScreenLock> lock;
};

TEST_F(ScreenLockTest, LockingSendsOneEventStopsTheTickerAndLogsTheState) {
  use(settings(true, true, kNeverTicks));
  lock->pageReady();
  lock->setAuthenticated(true);
  ASSERT_TRUE(armed());

  ::testing::internal::CaptureStdout();
  lock->LockScreen();
  lock->LockScreen();
  const std::string out = ::testing::internal::GetCapturedStdout();

  // Each call prints a line whether or not it changes anything. The first flag is the lock state
  // before the call: false for the first call, true for the repeated one.
  EXPECT_EQ(out, "[app] LockScreen false true\n[app] LockScreen true true\n");
  ASSERT_EQ(names(), std::vector<std::string>{"app:screen:lock"});
  EXPECT_TRUE(events()[0].lockedWhenSent);
  EXPECT_TRUE(lock->IsLocked());
  EXPECT_FALSE(armed());
}

TEST_F(ScreenLockTest, WithTheDefaultSettingsOnlyTheLockButtonLocks) {
  // A default-constructed config: no automatic locking, as the checks on activity and background
  // below show.
  use(models::LockScreenConfig{});
  lock->pageReady();
  lock->setAuthenticated(true);
  EXPECT_FALSE(armed());
  lock->RestartInactivityCheck();
  EXPECT_FALSE(armed());
  lock->onForeground(foreground(false));
  EXPECT_FALSE(lock->IsLocked());
  EXPECT_TRUE(events().empty());
  lock->LockScreen();
  EXPECT_TRUE(lock->IsLocked());
}

TEST_F(ScreenLockTest, NothingLocksWhileSignedOut) {
  use(settings(true, true, kNeverTicks));
  lock->pageReady();
  // Ignored while signed out, yet the ticker that pageReady armed stays armed.
  lock->LockScreen();
  EXPECT_FALSE(lock->IsLocked());
  EXPECT_TRUE(armed());

  lock->setAuthenticated(true);
  lock->setAuthenticated(false);  // signed out again
  lock->LockScreen();
  EXPECT_FALSE(lock->IsLocked());
  EXPECT_TRUE(events().empty());
}

TEST_F(ScreenLockTest, UnlockSendsItsEventBeforeClearingThenRearmsTheTicker) {
  // Lock after inactivity off: the unlock re-arms the ticker all the same.
  ASSERT_NO_FATAL_FAILURE(lockedWith(settings(true, false, 80)));
  // LockScreen stopped the ticker.
  EXPECT_FALSE(armed());

  const auto unlocking = Clock::now();
  EXPECT_TRUE(lock->UnlockScreen(kPassword));
  ASSERT_EQ(names(), (std::vector<std::string>{"app:screen:lock", "app:screen:unlock"}));
  // The unlock event was recorded while IsLocked was still true, so the page hears of the unlock
  // before the state clears.
  EXPECT_TRUE(events()[1].lockedWhenSent) << "the state cleared before the page was told";
  EXPECT_FALSE(lock->IsLocked());
  EXPECT_TRUE(armed());

  // With no activity reported, the re-armed ticker locks again one period later.
  ASSERT_TRUE(waitFor("app:screen:lock", 2));
  // Unlock at time t with period 80 gives the next lock no earlier than t + 80 ms. The tick locks
  // even though LockAfterInactivity is off in these settings.
  EXPECT_GE(events()[2].at, unlocking + milliseconds(80));
  EXPECT_TRUE(lock->IsLocked());
  EXPECT_FALSE(armed());
}

TEST_F(ScreenLockTest, WrongPasswordsNeitherUnlockNorSendAnything) {
  ASSERT_NO_FATAL_FAILURE(lockedWith(settings(true, true, kNeverTicks)));
  // The last guess is the stored hash itself; it must fail, so the candidate is hashed and checked
  // rather than compared with the stored text.
  for (const std::string& guess :
       {std::string(""), std::string("open sesame "), std::string("OPEN SESAME"), passwordHash()}) {
    EXPECT_FALSE(lock->UnlockScreen(guess)) << guess;
  }
  EXPECT_TRUE(lock->IsLocked());
  EXPECT_FALSE(armed());
  EXPECT_EQ(names(), std::vector<std::string>{"app:screen:lock"});
}

TEST_F(ScreenLockTest, WhichPasswordUnlocksFollowsTheStoredHash) {
  struct Case {
    std::string stored;
    std::string candidate;
    bool unlocks;
  };
  const std::string emptyHash = bcryptHash("", 4).value();
  // "$2a$" passes IsPasswordSet (see the config tests) yet is no usable hash, so no candidate
  // unlocks against it.
  const Case cases[] = {
      {passwordHash(), kPassword, true},
      {"", "", false},  // no password set: nothing unlocks
      {"", kPassword, false},
      {"$2a$", "", false},
      {emptyHash, "", true},  // a hash of the empty text is an ordinary hash
      {emptyHash, kPassword, false},
  };
  for (const auto& [stored, candidate, unlocks] : cases) {
    SCOPED_TRACE(stored + " / " + candidate);
    auto config = settings(true, false, kNeverTicks);
    config.Password = stored;
    ASSERT_NO_FATAL_FAILURE(lockedWith(config));
    // Only a check: the screen must stay locked whatever it answers.
    EXPECT_EQ(lock->LockScreenVerifyPwd(candidate), unlocks);
    EXPECT_TRUE(lock->IsLocked()) << "verifying must not unlock";
    EXPECT_EQ(lock->UnlockScreen(candidate), unlocks);
    EXPECT_EQ(lock->IsLocked(), !unlocks);
    // Leave the screen unlocked for the next case.
    config.Password = passwordHash();
    // UnlockScreen reads the settings in force when it is called, so swapping in the fixture hash
    // here lets kPassword unlock whatever the case stored.
    use(config);
    if (lock->IsLocked()) {
      ASSERT_TRUE(lock->UnlockScreen(kPassword));
    }
  }
}

// In each round, 16 threads call LockScreen together; exactly one lock event must come out per
// round. Events accumulate, so after round r the count is r.
TEST_F(ScreenLockTest, ConcurrentLocksSendExactlyOneEventPerLock) {
  use(settings(true, true, kNeverTicks));
  lock->pageReady();
  lock->setAuthenticated(true);
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  for (int round = 1; round <= kRounds; ++round) {
    // A fresh latch each round; arrive_and_wait holds every thread until all 16 have arrived, so
    // the calls truly overlap.
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        lock->LockScreen();
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(count("app:screen:lock"), static_cast<size_t>(round));
    // Unlocks for the next round; this also records an unlock event, which `count` ignores.
    ASSERT_TRUE(lock->UnlockScreen(kPassword));
  }
}

TEST_F(ScreenLockTest, LocksRacingUnlocksNeverSendTwoLocksInARow) {
  use(settings(true, true, kNeverTicks));
  lock->pageReady();
  lock->setAuthenticated(true);
  // Every attempt prints its line; thousands of them are of no interest here.
  ::testing::internal::CaptureStdout();
  std::atomic<bool> done{false};
  std::vector<std::thread> lockers;
  for (int i = 0; i < 4; ++i) {
    lockers.emplace_back([&] {
      while (!done) lock->LockScreen();
    });
  }
  bool relocked = true;
  // Each unlock is answered by one of the spinning lockers. The loop stops at the first round
  // whose relock never came.
  for (int i = 0; i < 30 && relocked; ++i) {
    EXPECT_TRUE(lock->UnlockScreen(kPassword));
    relocked = waitFor("app:screen:lock", static_cast<size_t>(i + 1));
  }
  done = true;
  for (auto& t : lockers) t.join();
  ::testing::internal::GetCapturedStdout();
  // Asserted only after every locker has joined: returning early with joinable std::thread objects
  // would end the process in their destructors.
  ASSERT_TRUE(relocked);

  const auto all = events();
  // Every lock event must have been sent while locked, and never right after another lock event;
  // an unlock must sit between any two.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == "app:screen:lock") {
      EXPECT_TRUE(all[i].lockedWhenSent) << i;
      if (i > 0) {
        EXPECT_NE(all[i - 1].name, "app:screen:lock") << "two locks in a row at " << i;
      }
    }
  }
  ASSERT_FALSE(all.empty());
  // The final state agrees with the last event sent.
  EXPECT_EQ(lock->IsLocked(), all.back().name == "app:screen:lock");
}

// Twenty reports 25 ms apart span about 500 ms, longer than the 300 ms period. Without the reports
// the lock would fire at about 300 ms, so it must come no earlier than the last report plus 300
// ms.
TEST_F(ScreenLockTest, ActivityPostponesTheLockToOnePeriodAfterTheLastReport) {
  constexpr milliseconds kPeriod(300);
  use(settings(true, true, 300));
  lock->pageReady();
  lock->setAuthenticated(true);

  // Activity reports well inside the period, for longer than one period.
  Clock::time_point lastReport = Clock::now();
  milliseconds widestGap(0);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(milliseconds(25));
    const auto now = Clock::now();
    widestGap = std::max(widestGap, std::chrono::duration_cast<milliseconds>(now - lastReport));
    lastReport = now;
    lock->RestartInactivityCheck();
  }
  ASSERT_TRUE(waitFor("app:screen:lock", 1));
  const auto lockedAt = events()[0].at;
  // Checked after the wait, so the test still consumes the lock event. A gap of at least 300 ms
  // between two reports means the ticker could rightly fire early.
  if (widestGap >= kPeriod) {
    GTEST_SKIP() << "the machine stalled for " << widestGap.count()
                 << " ms between two reports, so a lock before the last one was legitimate";
  }
  EXPECT_GE(lockedAt, lastReport + kPeriod);
  EXPECT_EQ(count("app:screen:lock"), 1u);
  EXPECT_FALSE(armed()) << "the lock stops the ticker";
}

TEST_F(ScreenLockTest, RestartInactivityCheckFollowsTheSettingsInForce) {
  use(settings(true, true, kNeverTicks));
  lock->pageReady();
  lock->setAuthenticated(true);

  ::testing::internal::CaptureStdout();
  const auto before = Clock::now();
  lock->RestartInactivityCheck();
  const auto after = Clock::now();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The restart prints its own line, and the flags follow the same layout as LockScreen's.
  EXPECT_EQ(out, "[app] LockScreen [Restart] false true\n");
  auto due = lock->watcher()->nextTick();
  ASSERT_TRUE(due);
  // due lies in [before + 600000 ms, after + 600000 ms]: a full period counted from the call.
  EXPECT_GE(*due, before + milliseconds(kNeverTicks));
  EXPECT_LE(*due, after + milliseconds(kNeverTicks));

  // Settings are read at each report: without lock after inactivity it stops the ticker.
  for (auto off : {settings(false, true, kNeverTicks), settings(true, false, kNeverTicks)}) {
    use(settings(true, true, kNeverTicks));
    lock->RestartInactivityCheck();
    ASSERT_TRUE(armed());
    use(off);
    lock->RestartInactivityCheck();
    EXPECT_FALSE(armed());
  }
}

TEST_F(ScreenLockTest, AZeroPeriodArmsNothingWhateverAsksForIt) {
  // Enabled and LockOnBackground are on, so the background still locks; only the ticker is
  // affected by the zero period.
  use(settings(true, true, 0, /*onBackground=*/true));
  lock->pageReady();
  lock->setAuthenticated(true);
  // The watcher exists, but with a zero period it is never armed.
  ASSERT_TRUE(lock->watcher());
  EXPECT_FALSE(armed()) << "at creation";
  lock->RestartInactivityCheck();
  EXPECT_FALSE(armed()) << "on activity";
  lock->onForeground(foreground(false));
  EXPECT_TRUE(lock->IsLocked());
  EXPECT_FALSE(armed()) << "on going to the background";
  ASSERT_TRUE(lock->UnlockScreen(kPassword));
  EXPECT_FALSE(armed()) << "on unlock";
  // A later page load with a usable period brings the ticker back.
  use(settings(true, true, kNeverTicks));
  // pageReady reads the period again and builds a new watcher, which arms.
  lock->pageReady();
  EXPECT_TRUE(armed());
}

TEST_F(ScreenLockTest, GoingToTheBackgroundLocksAtOnceWhenAskedTo) {
  // LockAfterInactivity is off, yet going to the background arms the ticker, as the checks below
  // show.
  use(settings(true, false, kNeverTicks, /*onBackground=*/true));
  lock->pageReady();
  lock->setAuthenticated(true);
  EXPECT_FALSE(armed());

  lock->onForeground(foreground(false));
  EXPECT_FALSE(lock->isInForeground());
  EXPECT_TRUE(lock->IsLocked());
  EXPECT_EQ(names(), std::vector<std::string>{"app:screen:lock"});
  // The ticker runs here even though LockAfterInactivity is off.
  EXPECT_TRUE(armed()) << "the ticker runs while in the background";

  lock->onForeground(foreground(true));
  EXPECT_TRUE(lock->isInForeground());
  EXPECT_FALSE(armed());
  EXPECT_TRUE(lock->IsLocked()) << "coming back does not unlock";
}

// In neither config are both Enabled and LockOnBackground on, so leaving the foreground only
// records the flag.
TEST_F(ScreenLockTest, GoingToTheBackgroundLeavesTheScreenAloneUnlessBothSettingsAreOn) {
  for (auto config :
       {settings(false, true, kNeverTicks, true), settings(true, true, kNeverTicks, false)}) {
    use(config);
    lock->pageReady();
    lock->setAuthenticated(true);
    // The two configs start from different ticker states (off for the first, armed for the
    // second); either way the background must not change it.
    const bool armedBefore = armed();
    lock->onForeground(foreground(false));
    EXPECT_FALSE(lock->isInForeground());
    EXPECT_FALSE(lock->IsLocked());
    EXPECT_EQ(armed(), armedBefore);
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(ScreenLockTest, ComingToTheForegroundStopsTheTickerEvenWithLockAfterInactivity) {
  use(settings(true, true, kNeverTicks));
  lock->pageReady();
  lock->setAuthenticated(true);
  ASSERT_TRUE(armed());
  ::testing::internal::CaptureStdout();
  lock->onForeground(foreground(true));
  // The raw event is printed as compact JSON after the event name.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "app:foreground {\"isInForeground\":true}\n");
  EXPECT_TRUE(lock->isInForeground());
  EXPECT_FALSE(armed());
}

TEST_F(ScreenLockTest, ForegroundEventsOfAnyOtherShapeAreIgnored) {
  use(settings(true, true, kNeverTicks, /*onBackground=*/true));
  lock->pageReady();
  lock->setAuthenticated(true);
  // Going to the foreground stopped the ticker, so the next line is what arms it.
  lock->onForeground(foreground(true));  // known starting point: in front, ticker stopped
  lock->RestartInactivityCheck();
  ASSERT_TRUE(armed());

  // Each shape breaks one part of the accepted shape: outer array, single element, object element,
  // member name with exact case, or boolean value. None of them may lock, leave the foreground, or
  // stop the ticker.
  const Json shapes[] = {
      Json::array(),
      Json::array({true}),
      Json::array({false}),
      Json::array({"false"}),
      Json::array({Json::object()}),
      Json::array({Json{{"isInForeground", "false"}}}),
      Json::array({Json{{"isInForeground", 0}}}),
      Json::array({Json{{"isInForeground", nullptr}}}),
      Json::array({Json{{"isInForeground", Json::array({false})}}}),
      Json::array({Json{{"isinforeground", false}}}),
      Json::array({Json{{"inForeground", false}}}),
      Json::array({Json::array({Json{{"isInForeground", false}}})}),
      Json::array({Json{{"isInForeground", false}}, Json{{"isInForeground", false}}}),
      Json{{"isInForeground", false}},  // not a list of values
      Json(nullptr),
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.dump());
    ::testing::internal::CaptureStdout();
    lock->onForeground(shape);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Every event is logged, even one that is then ignored.
    EXPECT_THAT(out, ::testing::StartsWith("app:foreground"));
    EXPECT_TRUE(lock->isInForeground());
    EXPECT_FALSE(lock->IsLocked());
    EXPECT_TRUE(armed());
  }
  EXPECT_TRUE(events().empty());

  // Other members beside the flag do not matter.
  lock->onForeground(Json::array({Json{{"visible", true}, {"isInForeground", false}}}));
  // Locks because Enabled and LockOnBackground are both on in these settings.
  EXPECT_TRUE(lock->IsLocked());
}

TEST_F(ScreenLockTest, ATickThatFindsTheUserSignedOutLeavesTheTickerArmed) {
  // No setAuthenticated call: pageReady arms a 30 ms ticker while signed out.
  use(settings(true, true, 30));
  lock->pageReady();
  const auto firstDue = *lock->watcher()->nextTick();
  const auto deadline = Clock::now() + kPatience;
  // Waits until a tick moves nextTick past the first due time. An empty optional compares below
  // any time point, so a stopped ticker also keeps the loop waiting until the deadline.
  while (Clock::now() < deadline && lock->watcher()->nextTick() <= firstDue) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(lock->watcher()->nextTick() > firstDue) << "no tick came";
  EXPECT_TRUE(armed());
  EXPECT_FALSE(lock->IsLocked());
  EXPECT_TRUE(events().empty());
}

TEST_F(ScreenLockTest, EachPageLoadReplacesTheWatcherAndStopsTheOldTicker) {
  use(settings(true, true, 40));
  lock->pageReady();
  const auto first = lock->watcher();
  // A period of 40 is read from the settings at load.
  ASSERT_TRUE(first && first->isArmed());
  EXPECT_EQ(first->duration(), 40u);

  use(settings(true, true, kNeverTicks));  // the period is read at each load
  lock->pageReady();
  const auto second = lock->watcher();
  ASSERT_TRUE(second);
  // A different watcher object, not the old one reset.
  EXPECT_NE(first, second);
  EXPECT_EQ(second->duration(), kNeverTicks);
  EXPECT_TRUE(second->isArmed());
  EXPECT_FALSE(first->isArmed());
  first->restart();
  // restart has no effect on a closed watcher.
  EXPECT_FALSE(first->isArmed()) << "the old watcher is closed for good";

  // Signed in now: a tick of the old 40-unit ticker would lock within a few periods.
  lock->setAuthenticated(true);
  // 400 ms is ten periods of the old 40 ms ticker; any tick from it would have locked a signed-in
  // user.
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(lock->IsLocked());
}

TEST_F(ScreenLockTest, ShutdownEndsTheWatcherAndLaterLoadsMakeNone) {
  use(settings(true, true, 40));
  lock->pageReady();
  const auto last = lock->watcher();
  lock->shutdown();
  // After shutdown there is no watcher, and pageReady no longer makes one.
  EXPECT_FALSE(lock->watcher());
  EXPECT_FALSE(last->isArmed());
  lock->pageReady();
  EXPECT_FALSE(lock->watcher());
  // Without a watcher the ticker operations do nothing, and locking still works.
  lock->setAuthenticated(true);
  lock->RestartInactivityCheck();
  lock->LockScreen();
  EXPECT_TRUE(lock->IsLocked());
  EXPECT_TRUE(lock->UnlockScreen(kPassword));
}

}  // namespace
}  // namespace velto::lock
