/*
 * Timing tests of Heartbeat, and of App using it to emit its record on velto:onload. Beats arrive
 * while the test thread sleeps, so each test stores beat times under a mutex, stops the heartbeat
 * and only then checks them. Every check is a lower bound only, so a slow machine delays beats
 * without failing a test.
 */
#include "app/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "app/app.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velto::app {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(Heartbeat, FirstBeatAfterTheDelayThenAtTheInterval) {
  Heartbeat heartbeat(milliseconds(40), milliseconds(80));
  std::mutex mutex;
  std::vector<Clock::time_point> beats;
  auto started = Clock::now();
  heartbeat.restart([&] {
    std::lock_guard lock(mutex);
    beats.push_back(Clock::now());
  });
  // 400 ms leaves room for the beats due at 40, 120, 200 and 280 ms, more than the two that are
  // asserted.
  std::this_thread::sleep_for(milliseconds(400));
  heartbeat.stop();
  std::lock_guard lock(mutex);
  ASSERT_GE(beats.size(), 2u);
  EXPECT_GE(beats[0] - started, milliseconds(40));
  // The schedule is fixed from the start: beat k is due at 40 + 80k ms, never earlier.
  for (size_t i = 0; i < beats.size(); ++i) {
    EXPECT_GE(beats[i] - started, milliseconds(40 + 80 * static_cast<int>(i))) << i;
  }
}

TEST(Heartbeat, RestartingKeepsOneScheduleAndUsesTheNewBeat) {
  Heartbeat heartbeat(milliseconds(30), milliseconds(60));
  std::mutex mutex;
  std::vector<std::pair<int, Clock::time_point>> beats;
  auto beatAs = [&](int load) {
    // load is captured by value, so each callback tags its beats with the load it was made for.
    return [&, load] {
      std::lock_guard lock(mutex);
      beats.emplace_back(load, Clock::now());
    };
  };
  heartbeat.restart(beatAs(1));
  std::this_thread::sleep_for(milliseconds(100));
  // Stamped before the restart, so any beat later than this must come from the new load.
  auto reloaded = Clock::now();
  heartbeat.restart(beatAs(2));
  std::this_thread::sleep_for(milliseconds(300));
  heartbeat.stop();
  std::lock_guard lock(mutex);
  std::vector<Clock::time_point> afterReload;
  for (const auto& [load, at] : beats) {
    if (at > reloaded) {
      EXPECT_EQ(load, 2) << "a beat of the old load after the reload";
      afterReload.push_back(at);
    }
  }
  ASSERT_GE(afterReload.size(), 1u);
  // One heartbeat only: beat k after the reload is due at 30 + 60k ms after it, never earlier,
  // which a second schedule running beside the first would break.
  for (size_t i = 0; i < afterReload.size(); ++i) {
    // For example, the third beat after the reload (i = 2) must come at least 150 ms after it.
    EXPECT_GE(afterReload[i] - reloaded, milliseconds(30 + 60 * static_cast<int>(i))) << i;
  }
}

TEST(Heartbeat, AppEmitsTheRecordAsTheOneDataItemOfOnload) {
  testing::TempDir home;
  testing::FakeShell shell;
  App app({.dataDir = home.str() + "/velto",
           .firstBeat = milliseconds(10),
           .beatEvery = milliseconds(20)});
  app.setConfig(models::AppConfig::Defaults({"https://chat.example.org", home.str()}));
  app.domReady(shell);
  // Two onload events show the schedule repeats; then the first one is inspected.
  ASSERT_TRUE(shell.waitFor("velto:onload", 2, std::chrono::seconds(5)));
  auto first = shell.emitted().at(0);
  ASSERT_EQ(first.name, "velto:onload");
  // The data is an array holding exactly one item, the record.
  ASSERT_EQ(first.data.size(), 1u);
  EXPECT_EQ(first.data[0], app.record());
  app.shutdown(shell);
}

}  // namespace
}  // namespace velto::app
