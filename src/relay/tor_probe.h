#pragma once

// Tells the settings and sign-in dialogs whether Tor routing can work on this machine: is the
// `tor` tool installed, and does a SOCKS5 proxy really lead into the Tor network.

#include <chrono>
#include <string>

#include "support/result.h"

namespace velto::relay {

struct TorCheckOptions {
  std::string checkUrl{};              // https URL of the service that answers {"IsTor": ...}
  std::string extraTrustAnchorsPem{};  // beside the system's roots
  std::chrono::steady_clock::duration timeLimit = std::chrono::seconds(5);
};

// Sends one GET for `checkUrl` through the SOCKS5 proxy at `proxy` ("host:port"), the host
// name handed to the proxy unresolved, and returns the answer body whatever its status. The
// connection to the proxy and the whole request each have `timeLimit`.
Result<std::string> CheckIfTorProxyIsRunning(const std::string& proxy,
                                             const TorCheckOptions& options);

// True when `command` is an executable on the process's search path. `platform` is the shell's
// platform name: on "windows" a missing command still counts as installed, and on "darwin" the
// Homebrew folder is searched too. Lookup failures are printed, never returned.
bool IsPackageInstalled(const std::string& command, const std::string& platform);

// The search itself: the path of the executable, or why none was found.
Result<std::string> findExecutable(const std::string& command, const std::string& searchPath);

}  // namespace velto::relay
