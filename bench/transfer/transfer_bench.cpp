// Download and upload of a large attachment through a real HTTP server on loopback, measured
// in a process of its own so that the peak resident size is this transfer's alone:
//
//   transfer_bench download|upload <MiB> [folder for the files]
//
// Prints the time, the throughput and the peak RSS before and after the transfer. A flat peak
// between 100 MiB and 1 GiB shows that neither direction holds the file in memory.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "transfer/transfer.h"

namespace {

namespace fs = std::filesystem;
using velto::testing::LoopbackServer;
using velto::testing::RecordedRequest;
using velto::testing::Reply;

// The program's own lines (request bodies, progress) go to standard output and error; the
// figures go here, to where standard output pointed at the start.
FILE* figures = stdout;

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// One MiB of arbitrary bytes, sent or written again and again.
const std::string& block() {
  static const std::string bytes = [] {
    std::string b(1 << 20, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xff);
    return b;
  }();
  return bytes;
}

void report(const char* what, std::uint64_t mib, double seconds, double before, double after) {
  std::fprintf(figures,
               "%s %6llu MiB: %7.2f s  %8.1f MiB/s  peak RSS %6.1f MiB (%.1f MiB before)\n", what,
               static_cast<unsigned long long>(mib), seconds, static_cast<double>(mib) / seconds,
               after, before);
}

int download(std::uint64_t mib, const fs::path& folder) {
  const std::uint64_t total = mib << 20;
  LoopbackServer server([total](const RecordedRequest& request, Reply& reply) {
    if (request.target.rfind("/api/auth/download/size?", 0) == 0) {
      reply.send(200, "{\"size\":" + std::to_string(total) + "}",
                 {{"X-File-Length", std::to_string(total)}});
      return;
    }
    reply.raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
    for (std::uint64_t sent = 0; sent < total; sent += block().size()) reply.raw(block());
  });

  velto::DownloadedFiles queue;
  std::atomic<int> events{0};
  velto::transfer::Options options;
  options.relay = {"127.0.0.1", server.port()};
  options.downloadsDir = (folder / "downloads").string();
  options.serverHost = [] { return std::string("https://bench.invalid"); };
  options.emit = [&events](const std::string&, velto::bridge::Json) { ++events; };
  velto::transfer::Transfer transfer(options, queue);

  const double before = peakRssMiB();
  auto start = std::chrono::steady_clock::now();
  auto result =
      transfer.DownloadFile("bench-token", "bench", "big.enc", "", velto::bridge::Json::object());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(figures, "download failed: %s\n", result.error().text.c_str());
    return 1;
  }
  if (fs::file_size(result.value()) != total) {
    std::fprintf(figures, "downloaded %llu bytes, expected %llu\n",
                 static_cast<unsigned long long>(fs::file_size(result.value())),
                 static_cast<unsigned long long>(total));
    return 1;
  }
  report("download", mib, seconds, before, peakRssMiB());
  std::fprintf(figures, "         %d progress events\n", events.load());
  fs::remove(result.value());
  return 0;
}

int upload(std::uint64_t mib, const fs::path& folder) {
  const std::uint64_t total = mib << 20;
  const fs::path encrypted = folder / "big.enc";
  {
    std::ofstream out(encrypted, std::ios::binary);
    for (std::uint64_t written = 0; written < total; written += block().size()) {
      out.write(block().data(), static_cast<std::streamsize>(block().size()));
    }
  }
  const fs::path plain = folder / "big.txt";
  std::ofstream(plain) << "plain\n";

  LoopbackServer server(
      [](const RecordedRequest&, Reply& reply) {
        reply.send(200, R"({"url":"u","filename":"big.enc","mimeType":"","ext":""})");
      },
      {.keepBodies = false, .readBodies = true});
  velto::DownloadedFiles queue;
  velto::transfer::Options options;
  options.relay = {"127.0.0.1", server.port()};
  options.serverHost = [] { return std::string("https://bench.invalid"); };
  velto::transfer::Transfer transfer(options, queue);

  const double before = peakRssMiB();
  auto start = std::chrono::steady_clock::now();
  auto result = transfer.UploadFiles(plain.string(), {encrypted.string()}, 10, "bench-token");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fs::remove(encrypted);
  if (!result) {
    std::fprintf(figures, "upload failed: %s\n", result.error().text.c_str());
    return 1;
  }
  auto requests = server.requests();
  if (requests.size() != 1 || requests[0].bodySize <= total) {
    std::fprintf(figures, "the server did not receive the whole body\n");
    return 1;
  }
  report("upload  ", mib, seconds, before, peakRssMiB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(figures, "usage: %s download|upload <MiB> [folder]\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  const std::uint64_t mib = std::strtoull(argv[2], nullptr, 10);
  fs::path folder =
      argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "velto-transfer-bench";
  fs::create_directories(folder);
  figures = fdopen(dup(STDOUT_FILENO), "w");
  if (!figures || !std::freopen("/dev/null", "w", stdout) ||
      !std::freopen("/dev/null", "w", stderr)) {
    return 1;
  }
  int status = what == "download" ? download(mib, folder)
               : what == "upload" ? upload(mib, folder)
                                  : 2;
  fs::remove_all(folder);
  return status;
}
