// Screen lock: what one password hash at the product's cost takes, and whether a hash in
// progress holds up other bridge calls. Every bridge call runs on a task of its own, so a
// short call issued while BcryptPwd hashes should come back as fast as on an idle bridge.
//
//   cmake --preset bench -B build/h-lock-bench
//   cmake --build build/h-lock-bench -j1 --target lock_bench
//   build/h-lock-bench/bench/lock_bench
//
// BM_ShortCall* time a trivial bound call (IsLocked) from issue to reply, dispatched the way
// the shell does it: arguments parsed, the registry called on a task, the reply serialised.
// "/0" is an idle bridge; "/1" and "/2" keep that many BcryptPwd calls in flight on the same
// bridge throughout. Compare p50/p99/max across them; "overlap" is the share of short calls
// that were issued and answered while a hash was running.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/registry.h"
#include "lock/bcrypt.h"
#include "lock/screen_lock.h"
#include "support/tasks.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace bridge = velto::bridge;

const std::string kPassword = "correct horse battery staple";

void BM_BcryptPwd(benchmark::State& state) {
  for (auto _ : state) {
    auto hash = velto::lock::BcryptPwd(kPassword);
    if (!hash) {
      state.SkipWithError(hash.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(hash.value());
  }
}
BENCHMARK(BM_BcryptPwd)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The bridge as the app sets it up for these two methods, with the shell's dispatch.
class Bridge {
 public:
  Bridge() {
    registry_.bind("BcryptPwd", [this](std::string password) {
      hashing_.fetch_add(1);
      auto hash = velto::lock::BcryptPwd(password);
      hashing_.fetch_sub(1);
      return hash;
    });
    registry_.bind("IsLocked", [this] { return screenLock_.IsLocked(); });
  }

  std::future<std::string> call(std::string name, std::string arguments) {
    auto reply = std::make_shared<std::promise<std::string>>();
    auto answered = reply->get_future();
    tasks_.spawn([this, reply, name = std::move(name), arguments = std::move(arguments)] {
      bridge::Json args = bridge::Json::parse(arguments, nullptr, false);
      bridge::Reply result = registry_.call(name, args);
      reply->set_value(result.resolved && result.value ? bridge::toText(*result.value)
                                                       : result.error);
    });
    return answered;
  }

  int hashing() const { return hashing_.load(); }

 private:
  velto::Tasks tasks_;
  bridge::Registry registry_;
  velto::lock::ScreenLock screenLock_{velto::lock::ScreenLockOptions{}};
  std::atomic<int> hashing_{0};
};

// Keeps `count` BcryptPwd calls in flight until stopped.
class Hashers {
 public:
  Hashers(Bridge& bridge, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &bridge] {
        while (!stop_) bridge.call("BcryptPwd", R"([")" + kPassword + R"("])").get();
      });
    }
    while (bridge.hashing() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Hashers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void BM_ShortCall(benchmark::State& state) {
  const int hashes = static_cast<int>(state.range(0));
  Bridge bridge;
  bridge.call("IsLocked", "[]").get();  // a worker exists, as on a bridge in use
  std::unique_ptr<Hashers> hashers;
  if (hashes > 0) hashers = std::make_unique<Hashers>(bridge, hashes);

  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(state.max_iterations));
  int overlapped = 0;
  for (auto _ : state) {
    const bool hashingBefore = bridge.hashing() >= hashes;
    const auto issued = Clock::now();
    std::string reply = bridge.call("IsLocked", "[]").get();
    const auto answered = Clock::now();
    overlapped += hashes > 0 && hashingBefore && bridge.hashing() >= hashes;
    if (reply != "false") {
      state.SkipWithError(("unexpected reply " + reply).c_str());
      break;
    }
    const double seconds = std::chrono::duration<double>(answered - issued).count();
    state.SetIterationTime(seconds);
    latencies.push_back(seconds * 1e6);
    // Spread the calls over a few hashes rather than bunching them at the start of one.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
  }
  hashers.reset();
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    const double n = static_cast<double>(latencies.size());
    return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * n))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = latencies.back();
  state.counters["overlap"] = hashes > 0 ? overlapped / static_cast<double>(latencies.size()) : 0.0;
}
BENCHMARK(BM_ShortCall)
    ->ArgName("hashing")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
