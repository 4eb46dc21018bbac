#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace velto::app {

struct ProgramSetup {
  std::string_view catalogue;  // the built-in server catalogue (YAML)
  std::string homeDir;         // the user's home folder
  std::string dataDir;         // ~/velto
  std::string storeDir;        // the settings store's folder
};

// The process start after the single-instance check: App, settings store, configuration,
// catalogue, then the shell run. Returns the process's exit status.
int runProgram(shell::Runner& shell, const ProgramSetup& setup);

}  // namespace velto::app
