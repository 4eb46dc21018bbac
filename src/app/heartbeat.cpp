/*
 * Runs the onload heartbeat on one thread, which the first restart starts. restart swaps in the
 * beat and bumps generation_, which ends the current wait so the schedule starts over from first_.
 * The beat runs with the mutex released, so restart and stop are not blocked during it.
 */
#include "app/heartbeat.h"

namespace velto::app {

Heartbeat::Heartbeat(std::chrono::milliseconds first, std::chrono::milliseconds every)
    : first_(first), every_(every) {}

Heartbeat::~Heartbeat() { stop(); }

void Heartbeat::restart(Beat beat) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  beat_ = std::move(beat);
  ++generation_;
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  wake_.notify_all();
}

void Heartbeat::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Heartbeat::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const std::uint64_t generation = generation_;
    auto due = std::chrono::steady_clock::now() + first_;
    while (!stopping_ && generation == generation_) {
      if (wake_.wait_until(lock, due, [&] { return stopping_ || generation != generation_; })) {
        break;
      }
      Beat beat = beat_;
      lock.unlock();
      beat();
      lock.lock();
      due += every_;
      // A beat that overran its slot does not cause a burst of catch-up beats.
      auto now = std::chrono::steady_clock::now();
      // With first 250 ms and every 3000 ms, a beat due at 3250 that ends at 7000 moves the next
      // one to 10000, not 6250.
      if (due < now) due = now + every_;
    }
  }
}

}  // namespace velto::app
