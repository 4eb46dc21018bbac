#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "test_server.h"

namespace velto::testing {

// A running microsocks (a real SOCKS5 proxy) on a free loopback port, stopped with the test.
// VELTO_MICROSOCKS is the program's path, empty when it is not installed.
class Microsocks {
 public:
  Microsocks() {
    port_ = freePort();
    const std::string portText = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(VELTO_MICROSOCKS, "microsocks", "-i", "127.0.0.1", "-p", portText.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts a connection.
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int fd = connectLoopback(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      ::usleep(25000);
    }
  }
  ~Microsocks() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velto::testing
