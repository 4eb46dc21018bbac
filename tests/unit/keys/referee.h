#pragma once

// Independent implementations (the openssl command line, Node's crypto) run as referees for
// the key and encryption formats, and helpers for the log lines the modules print.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velto::testing {

struct CommandResult {
  int status = -1;     // exit status, -1 when the command could not run
  std::string output;  // standard output; standard error too when asked for
};

// Runs `command` through the shell and collects what it prints on standard output.
inline CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Single-quoted for the shell.
inline std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

inline bool haveTool(const std::string& name) {
  return run("command -v " + quote(name) + " >/dev/null 2>&1").status == 0;
}

// Skips the current test when a referee tool is not installed.
#define VELTO_REQUIRE_TOOL(name)                                      \
  do {                                                                \
    if (!::velto::testing::haveTool(name)) {                          \
      GTEST_SKIP() << (name) << " is not installed; referee skipped"; \
    }                                                                 \
  } while (false)

// Runs a referee command and fails the test unless it exits with 0; gives its standard
// output (its standard error goes to the test's own).
#define VELTO_REFEREE(command)                                                             \
  [&]() {                                                                                  \
    const std::string refereeCommand = (command);                                          \
    ::velto::testing::CommandResult refereeResult = ::velto::testing::run(refereeCommand); \
    EXPECT_EQ(refereeResult.status, 0) << refereeCommand << "\n" << refereeResult.output;  \
    return refereeResult.output;                                                           \
  }()

// Captures what the code under test prints on standard output and (through the logger)
// standard error.
class CapturedLogs {
 public:
  CapturedLogs() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  ~CapturedLogs() { finish(); }
  CapturedLogs(const CapturedLogs&) = delete;
  CapturedLogs& operator=(const CapturedLogs&) = delete;

  // Stops capturing; returns standard output and standard error.
  void finish() {
    if (done_) return;
    done_ = true;
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
  }
  const std::string& out() {
    finish();
    return out_;
  }
  const std::string& err() {
    finish();
    return err_;
  }
  // The logger's lines without their date and time prefix ("YYYY/MM/DD HH:MM:SS ").
  std::vector<std::string> errLines() {
    std::vector<std::string> lines;
    std::size_t at = 0;
    const std::string& text = err();
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      lines.push_back(line.size() >= 20 ? line.substr(20) : line);
      at = end + 1;
    }
    return lines;
  }

 private:
  bool done_ = false;
  std::string out_;
  std::string err_;
};

// An RSA-4096 pair made by the openssl command line when the tests were built (see
// tests/unit/keys/CMakeLists.txt): the private key as PKCS #1 ("RSA PRIVATE KEY"), the
// public key as PKCS #1 ("RSA PUBLIC KEY") and as PKIX ("PUBLIC KEY"). Empty texts when the
// build had no openssl.
struct OpensslRsaKey {
  std::string privatePem;
  std::string publicPem;
  std::string pkixPem;
  std::string privatePath;  // files of the above, for openssl commands
  std::string pkixPath;
};

// `name` is "contact" or "own".
inline OpensslRsaKey opensslRsaKey(const std::string& name = "contact") {
  OpensslRsaKey key;
#ifdef VELTO_TEST_KEYS_DIR
  const std::string stem = std::string(VELTO_TEST_KEYS_DIR) + "/" + name;
  if (std::string(VELTO_TEST_KEYS_DIR).empty()) return key;
  key.privatePath = stem + ".key";
  key.pkixPath = stem + ".pkix.pem";
  key.privatePem = readFile(key.privatePath);
  key.publicPem = readFile(stem + ".pub");
  key.pkixPem = readFile(key.pkixPath);
#else
  (void)name;
#endif
  return key;
}

// Skips the current test when the build could not make the openssl pairs.
#define VELTO_REQUIRE_OPENSSL_KEYS()                                             \
  do {                                                                           \
    if (::velto::testing::opensslRsaKey().publicPem.empty()) {                   \
      GTEST_SKIP() << "no openssl at build time: no referee-made RSA key pairs"; \
    }                                                                            \
  } while (false)

}  // namespace velto::testing
