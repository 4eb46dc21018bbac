#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace velto::app {

struct ProgramSetup {
  std::string_view catalogue;            // the built-in server catalogue (YAML)
  std::string homeDir;                   // the user's home folder
  std::string dataDir;                   // ~/velto
  std::string storeDir;                  // the settings store's folder
  std::string_view extraTrustAnchors{};  // PEM certificates the relay trusts beside the system's
  std::string torCheckUrl{};             // the service that tells whether Tor is in the path
  std::uint16_t relayPort = 8080;
};

// The process start after the single-instance check: App, settings store, configuration,
// catalogue, then the shell run. Returns the process's exit status.
int runProgram(shell::Runner& shell, const ProgramSetup& setup);

}  // namespace velto::app
