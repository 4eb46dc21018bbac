// Attachment and message encryption. bench/crypto/run puts these figures beside
// `openssl speed` on the same machine:
//   - EncryptFile / DecryptFile throughput against AES-128-GCM at 16 KB blocks, with the
//     process's peak memory (it must not grow with the file: compare the 10 MB and 100 MB runs,
//     each in a process of its own);
//   - DecryptMessage against one RSA-4096 private-key operation.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "crypto/file.h"
#include "crypto/message.h"
#include "keys/key_store.h"

namespace {

namespace fs = std::filesystem;

// A folder for the benchmark's files, removed at exit.
const fs::path& workDir() {
  static const struct Dir {
    fs::path path;
    Dir() {
      std::string pattern = (fs::temp_directory_path() / "velto-crypto-bench-XXXXXX").string();
      std::vector<char> name(pattern.begin(), pattern.end());
      name.push_back('\0');
      if (!::mkdtemp(name.data())) std::abort();
      path = name.data();
    }
    ~Dir() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } dir;
  return dir.path;
}

// A plain file of `size` bytes, written in pieces so that making it costs no memory either.
std::string plainFile(std::size_t size) {
  const fs::path path = workDir() / ("plain-" + std::to_string(size) + ".bin");
  if (fs::exists(path) && fs::file_size(path) == size) return path.string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> piece(1 << 20);
  std::uint32_t state = 7;
  for (auto& byte : piece) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, piece.size());
    out.write(piece.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path.string();
}

double peakRssMegabytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Keeps the per-file log line of EncryptFile out of the figures' output.
struct QuietStderr {
  int saved = ::dup(2);
  QuietStderr() { std::freopen("/dev/null", "w", stderr); }
  ~QuietStderr() {
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
  }
};

void BM_EncryptFile(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string path = plainFile(size);
  QuietStderr quiet;
  for (auto _ : state) {
    auto result = velto::crypto::EncryptFile(path);
    if (!result) state.SkipWithError(result.error().text.c_str());
    // An attachment is encrypted once: its copy is new, so the last run's copy is removed
    // outside the timing rather than replaced inside it.
    state.PauseTiming();
    fs::remove(path + ".enc");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_rss_MB"] = peakRssMegabytes();
}
BENCHMARK(BM_EncryptFile)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecryptFile(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  std::string key;
  std::string encrypted;
  {
    QuietStderr quiet;
    auto sealed = velto::crypto::EncryptFile(plainFile(size));
    if (!sealed) {
      state.SkipWithError(sealed.error().text.c_str());
      return;
    }
    encrypted = sealed.value()[0];
    key = sealed.value()[1];
  }
  velto::DownloadedFiles downloaded;
  for (auto _ : state) {
    auto result = velto::crypto::DecryptFile(encrypted, key, downloaded);
    if (!result) state.SkipWithError(result.error().text.c_str());
    // A download is decrypted once; the last run's output goes outside the timing.
    state.PauseTiming();
    if (result) fs::remove(result.value());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_rss_MB"] = peakRssMegabytes();
}
BENCHMARK(BM_DecryptFile)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The user's keys from a registration in the work folder, loaded as at start-up.
velto::keys::KeyStore& keyStore() {
  static std::unique_ptr<velto::keys::KeyStore> store = [] {
    const fs::path data = workDir() / "velto";
    fs::create_directories(data / "keys");
    velto::keys::KeyStoreOptions options{data.string(), workDir().string()};
    {
      QuietStderr quiet;
      velto::keys::KeyStore(options).GenerateRsaKeyPair();
    }
    auto loaded = std::make_unique<velto::keys::KeyStore>(options);
    loaded->LoadOwnKeys();
    return loaded;
  }();
  return *store;
}

void BM_DecryptMessage(benchmark::State& state) {
  auto& store = keyStore();
  std::vector<std::uint8_t> ciphertext;
  {
    QuietStderr quiet;
    auto sealed = velto::crypto::EncryptMessage(store, std::string(100, 'm'), "");
    if (!sealed) {
      state.SkipWithError(sealed.error().text.c_str());
      return;
    }
    ciphertext = sealed.value();
  }
  // The two log lines per call go where the app's standard error goes; here, nowhere.
  QuietStderr quiet;
  for (auto _ : state) {
    auto plaintext = velto::crypto::DecryptMessage(store, ciphertext);
    if (!plaintext) state.SkipWithError(plaintext.error().text.c_str());
    benchmark::DoNotOptimize(plaintext);
  }
}
BENCHMARK(BM_DecryptMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

// One bare RSA-4096 private-key operation on the same key, as `openssl speed rsa4096` signs:
// the in-process floor for DecryptMessage.
void BM_RsaPrivateOperation(benchmark::State& state) {
  auto key = keyStore().privateKey();
  if (!key) {
    state.SkipWithError("no key");
    return;
  }
  unsigned char digest[32] = {1, 2, 3};
  std::vector<unsigned char> signature(key->size());
  for (auto _ : state) {
    velto::ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
    std::size_t size = signature.size();
    if (EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), signature.data(), &size, digest, sizeof digest) != 1) {
      state.SkipWithError("sign failed");
    }
    benchmark::DoNotOptimize(signature.data());
  }
}
BENCHMARK(BM_RsaPrivateOperation)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
