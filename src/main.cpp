// Process entry. The program reads no arguments and no environment variables of its own.
#include <string_view>

#include "app/program.h"
#include "shell/qt/qt_shell.h"
#include "support/paths.h"

namespace velto::embedded {
extern const std::string_view kServerCatalogue;
extern const std::string_view kExtraTrustAnchors;
}  // namespace velto::embedded

int main() {
  velto::shell::qt::QtShell shell;
  // A second launch hands over to the running window before it touches the settings store
  // or the relay port.
  if (shell.handOffToRunningInstance()) return 0;
  const std::string home = velto::paths::homeDir();
  return velto::app::runProgram(shell, {.catalogue = velto::embedded::kServerCatalogue,
                                        .homeDir = home,
                                        .dataDir = velto::paths::dataDir(),
                                        .storeDir = velto::paths::dataDir() + "/.velto",
                                        .extraTrustAnchors = velto::embedded::kExtraTrustAnchors,
                                        .torCheckUrl = VELTO_TOR_CHECK_URL});
}
