#include "lock/screen_lock.h"

#include <exception>
#include <utility>

#include "support/log.h"

namespace velto::lock {
namespace {

const char* word(bool flag) { return flag ? "true" : "false"; }

}  // namespace

ScreenLock::ScreenLock(ScreenLockOptions options) : options_(std::move(options)) {}

ScreenLock::~ScreenLock() { shutdown(); }

void ScreenLock::pageReady() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (shutDown_) return;
  const models::LockScreenConfig settings =
      options_.settings ? options_.settings() : models::LockScreenConfig{};
  auto fresh = std::make_shared<Inactivity>(settings.InactivityPeriod, options_.periodUnit,
                                            settings.IsLockForInactivityEnabled());
  {
    std::lock_guard lock(watcherMutex_);
    if (watcher_) {
      // Left armed, the old ticker would go on locking on a schedule nobody controls.
      watcher_->stop();
      watcher_->close();
    }
    watcher_ = fresh;
  }
  // The old loop has been told to end; it may still be finishing a LockScreen of its own.
  if (loop_.joinable()) loop_.join();
  try {
    loop_ = std::thread([this, fresh] { fresh->start([this] { LockScreen(); }); });
  } catch (const std::exception& e) {
    log::line(std::string("[Inactivity] cannot start the watch loop: ") + e.what());
  }
}

void ScreenLock::shutdown() {
  std::lock_guard lifecycle(lifecycleMutex_);
  shutDown_ = true;
  std::shared_ptr<Inactivity> last;
  {
    std::lock_guard lock(watcherMutex_);
    last = std::exchange(watcher_, nullptr);
  }
  if (last) last->close();
  if (loop_.joinable()) loop_.join();
}

void ScreenLock::setAuthenticated(bool authenticated) {
  std::lock_guard lock(stateMutex_);
  authenticated_ = authenticated;
}

void ScreenLock::LockScreen() {
  std::lock_guard lock(stateMutex_);
  const bool locked = locked_.load();
  const bool authenticated = authenticated_.load();
  log::out(std::string("[app] LockScreen ") + word(locked) + " " + word(authenticated));
  if (locked || !authenticated) return;
  locked_ = true;
  stopTicker();
  emit("app:screen:lock");
}

bool ScreenLock::UnlockScreen(const std::string& password) {
  const std::string hash = options_.settings ? options_.settings().Password : std::string();
  if (!CheckPasswordHash(hash, password)) return false;
  std::lock_guard lock(stateMutex_);
  // The page hears of the unlock before the state allows a new lock, so a lock that follows
  // reaches it after this event, never before.
  emit("app:screen:unlock");
  locked_ = false;
  restartTicker();
  return true;
}

bool ScreenLock::LockScreenVerifyPwd(const std::string& password) {
  const std::string hash = options_.settings ? options_.settings().Password : std::string();
  return CheckPasswordHash(hash, password);
}

void ScreenLock::RestartInactivityCheck() {
  const models::LockScreenConfig settings =
      options_.settings ? options_.settings() : models::LockScreenConfig{};
  const std::shared_ptr<Inactivity> current = watcher();
  // A watcher made with a zero period has no ticker to arm: lock after inactivity is then
  // not in force until a page load brings a usable period.
  if (!settings.IsLockForInactivityEnabled() || (current && current->duration() == 0)) {
    stopTicker();
    return;
  }
  log::out(std::string("[app] LockScreen [Restart] ") + word(locked_.load()) + " " +
           word(authenticated_.load()));
  restartTicker();
}

void ScreenLock::onForeground(const nlohmann::ordered_json& data) {
  std::string line = "app:foreground";
  const auto append = [&line](const nlohmann::ordered_json& value) {
    line.push_back(' ');
    line.append(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  };
  if (data.is_array()) {
    for (const auto& value : data) append(value);
  } else {
    append(data);
  }
  log::out(line);

  if (!data.is_array() || data.size() != 1 || !data[0].is_object()) return;
  const auto member = data[0].find("isInForeground");
  if (member == data[0].end() || !member->is_boolean()) return;
  const bool inForeground = member->get<bool>();
  foreground_ = inForeground;

  if (inForeground) {
    stopTicker();
    return;
  }
  const models::LockScreenConfig settings =
      options_.settings ? options_.settings() : models::LockScreenConfig{};
  if (settings.Enabled && settings.LockOnBackground) {
    LockScreen();
    restartTicker();
  }
}

std::shared_ptr<Inactivity> ScreenLock::watcher() const {
  std::lock_guard lock(watcherMutex_);
  return watcher_;
}

void ScreenLock::emit(const char* name) {
  if (options_.emit) options_.emit(name, nlohmann::ordered_json::array());
}

void ScreenLock::stopTicker() {
  std::lock_guard lock(watcherMutex_);
  if (watcher_) watcher_->stop();
}

void ScreenLock::restartTicker() {
  std::lock_guard lock(watcherMutex_);
  if (watcher_) watcher_->restart();
}

}  // namespace velto::lock
