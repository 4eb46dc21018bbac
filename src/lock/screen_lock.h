#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "lock/bcrypt.h"
#include "lock/inactivity.h"
#include "models/config.h"
#include "support/result.h"

namespace velto::lock {

// Sends a named event to the page; `data` is the JSON array of the event's values. It is
// called while the lock state is held, so that the page receives "app:screen:lock" and
// "app:screen:unlock" in the order the state changed: it must hand the event on and return.
// It may read the flags (IsLocked, isAuthenticated) but must not call anything else here.
using EmitEvent = std::function<void(const std::string& name, const nlohmann::ordered_json& data)>;

// The current lock-screen settings. Called whenever a decision needs them (never while a lock
// of ScreenLock is held), so changes saved meanwhile count at once; only the watcher's period
// is fixed when the watcher is made.
using ReadLockSettings = std::function<models::LockScreenConfig()>;

struct ScreenLockOptions {
  EmitEvent emit;
  ReadLockSettings settings;
  // What one unit of `InactivityPeriod` lasts.
  std::chrono::nanoseconds periodUnit = std::chrono::minutes(1);
};

// The screen lock: the lock state (locked, signed in, in the foreground), the one inactivity
// watcher with the thread of its watch loop, and the operations the page reaches through the
// bridge. One per process, held by the App.
//
// Locking tests and sets the state in one step under one mutex, and unlocking clears it under
// the same mutex, so each lock sends exactly one "app:screen:lock", however many tasks try
// to lock at once. Password checks take about a second and run on the caller's task before
// that mutex is taken.
class ScreenLock {
 public:
  explicit ScreenLock(ScreenLockOptions options);
  ~ScreenLock();
  ScreenLock(const ScreenLock&) = delete;
  ScreenLock& operator=(const ScreenLock&) = delete;

  // Page ready: makes a new watcher with the current InactivityPeriod, armed only when lock
  // after inactivity is in force (and the period is not 0), and runs its watch loop with
  // LockScreen as the action on a thread of its own. A previous watcher's ticker is stopped
  // and its loop ended first, so exactly one watcher is ever live.
  void pageReady();

  // Ends the watch loop for good; later page-ready calls make no watcher.
  void shutdown();

  // The signed-in state, kept here so a lock never interleaves with a sign-out.
  void setAuthenticated(bool authenticated);
  bool isAuthenticated() const { return authenticated_.load(); }
  // The last visibility the page reported; false until it reports one.
  bool isInForeground() const { return foreground_.load(); }

  // Bound methods.
  void LockScreen();
  bool UnlockScreen(const std::string& password);
  bool LockScreenVerifyPwd(const std::string& password);
  bool IsLocked() const { return locked_.load(); }
  void RestartInactivityCheck();

  // Handler of the page's "app:foreground" event. `data` is the event's list of values; only
  // a single object with a boolean member "isInForeground" is acted on, anything else is
  // ignored after its log line.
  void onForeground(const nlohmann::ordered_json& data);

  // The current watcher, or none before the first page-ready and after shutdown.
  std::shared_ptr<Inactivity> watcher() const;

 private:
  void emit(const char* name);
  void stopTicker();
  void restartTicker();

  const ScreenLockOptions options_;

  // Guards the transitions of the three flags; they are atomics so they can be read at any
  // moment, including from the emit callback.
  std::mutex stateMutex_;
  std::atomic<bool> locked_{false};
  std::atomic<bool> authenticated_{false};
  std::atomic<bool> foreground_{false};

  mutable std::mutex watcherMutex_;
  std::shared_ptr<Inactivity> watcher_;

  // Serialises page-ready and shutdown, which own the watch loop's thread.
  std::mutex lifecycleMutex_;
  std::thread loop_;
  bool shutDown_ = false;
};

}  // namespace velto::lock
