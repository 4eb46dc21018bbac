#include "support/downloaded_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace velto {
namespace {

TEST(DownloadedFiles, RemovesInOrderAndReportsWhatCannotGo) {
  testing::TempDir dir;
  const std::string first = (dir.path() / "first.bin").string();
  const std::string missing = (dir.path() / "never-written.bin").string();
  const std::string last = (dir.path() / "last.bin").string();
  std::ofstream(first) << "a";
  std::ofstream(last) << "b";

  DownloadedFiles queue;
  queue.add(first);
  queue.add(missing);
  queue.add(last);

  std::vector<std::string> reported;
  queue.removeAll([&](const std::string& path) { reported.push_back(path); });
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_FALSE(std::filesystem::exists(last));
  EXPECT_EQ(reported, std::vector<std::string>{missing});
}

TEST(DownloadedFiles, ConcurrentAdditionsAreAllKept) {
  DownloadedFiles queue;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&queue, t] {
      for (int i = 0; i < 250; ++i) queue.add(std::to_string(t) + "/" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(queue.paths().size(), 1000u);
}

}  // namespace
}  // namespace velto
