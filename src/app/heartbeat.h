#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace velto::app {

// The onload heartbeat: one beat `first` after (re)starting, then one every `every`, until
// stopped. Restarting keeps the one thread and begins the schedule anew, so a page reload
// never leaves a second heartbeat behind.
class Heartbeat {
 public:
  using Beat = std::function<void()>;

  Heartbeat(std::chrono::milliseconds first, std::chrono::milliseconds every);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  void restart(Beat beat);
  void stop();

 private:
  void loop();

  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds every_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Beat beat_;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velto::app
