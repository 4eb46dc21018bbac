/*
 * Stands in for the desktop shell in unit tests, keeping everything it records behind one mutex so
 * a test can read emitted events, dialogs and notifications while other threads write them.
 * emitEvent wakes waitFor through a condition variable, and deliver copies the matching handlers
 * out under the lock and calls them only after releasing it. Dialog and notification outcomes are
 * public fields that a test sets before the call it wants to steer.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace velto::testing {

// A shell without a window: records emitted events and dialogs, answers dialogs with a
// scripted result, and delivers page events straight to the subscribed handlers.
class FakeShell : public shell::Shell {
 public:
  struct Emitted {
    std::string name;
    bridge::Json data;
    std::chrono::steady_clock::time_point at;
  };

  void emitEvent(const std::string& name, bridge::Json data) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back({name, std::move(data), std::chrono::steady_clock::now()});
    // notify_all wakes every waiting waitFor, and each one re-counts the events for its own name.
    changed_.notify_all();
  }
  void onEvent(const std::string& name, std::function<void(const bridge::Json&)> handler) override {
    std::lock_guard lock(mutex_);
    handlers_.emplace_back(name, std::move(handler));
  }
  Result<std::string> messageDialog(const shell::MessageDialogOptions& options) override {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(options);
    // Every dialog gets the same answer, a copy of dialogAnswer as it stands at the moment of the
    // call.
    return dialogAnswer;
  }
  Result<std::vector<std::string>> openMultipleFilesDialog(
      const shell::OpenDialogOptions&) override {
    // Always an empty selection, and nothing is recorded.
    return std::vector<std::string>{};
  }
  shell::Environment environment() const override { return {"dev", "linux", "amd64"}; }
  void openURL(const std::string&) override {}
  void quit() override {}
  Status showNotification(const std::string& title, const std::string& message) override {
    std::lock_guard lock(mutex_);
    notifications_.emplace_back(title, message);
    return notificationResult;
  }

  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  // Delivers an event from the page to every handler subscribed to `name`.
  void deliver(const std::string& name, const bridge::Json& data) {
    // The handlers are copied out so that a handler which emits or subscribes can take mutex_
    // again without deadlocking, since std::mutex is not recursive.
    std::vector<std::function<void(const bridge::Json&)>> matching;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [subscribed, handler] : handlers_) {
        if (subscribed == name) matching.push_back(handler);
      }
    }
    for (const auto& handler : matching) handler(data);
  }
  size_t count(const std::string& name) const {
    std::lock_guard lock(mutex_);
    size_t seen = 0;
    // The bool comparison adds 0 or 1.
    for (const auto& e : emitted_) seen += e.name == name;
    return seen;
  }
  std::vector<shell::MessageDialogOptions> dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }
  // Waits until `count` events named `name` were emitted.
  bool waitFor(const std::string& name, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate counts from the start of emitted_, so events emitted before the call count
    // too; the result is false when the timeout passes first.
    return changed_.wait_for(lock, timeout, [&] {
      size_t seen = 0;
      for (const auto& e : emitted_) seen += e.name == name;
      return seen >= count;
    });
  }

  // Defaults to "Yes", so code that asks before closing goes ahead unless a test sets another
  // answer.
  Result<std::string> dialogAnswer{std::string("Yes")};
  Status notificationResult;

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Emitted> emitted_;
  std::vector<shell::MessageDialogOptions> dialogs_;
  std::vector<std::pair<std::string, std::function<void(const bridge::Json&)>>> handlers_;
  std::vector<std::pair<std::string, std::string>> notifications_;
};

}  // namespace velto::testing
