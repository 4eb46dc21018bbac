#include "app/program.h"

#include "app/app.h"
#include "bridge/registry.h"
#include "db/db.h"
#include "models/config.h"
#include "relay/catalogue.h"
#include "support/log.h"

namespace velto::app {

int runProgram(shell::Runner& shell, const ProgramSetup& setup) {
  App app({.dataDir = setup.dataDir});
  db::InitializeDb(setup.storeDir);

  // The catalogue is parsed here because its default entry is also the configuration's
  // default server; a parse error still ends the process only after the store opened.
  auto catalogue = relay::parseCatalogue(setup.catalogue);
  models::ConfigDefaults defaults;
  defaults.serverHost = catalogue ? relay::defaultHost(catalogue.value()) : std::string();
  defaults.homeDir = setup.homeDir;
  app.setConfig(models::AppConfig::Init(storedSettings(), defaults));

  if (!catalogue) {
    log::line("error: " + catalogue.error().text);
    db::CloseDb();
    return 1;
  }
  app.setServers(std::move(catalogue).value());

  bridge::Registry registry;
  app.bindMethods(registry);
  if (auto ran = shell.run(App::windowOptions(), app.hooks(), registry); !ran) {
    log::line(ran.error().text);
    db::CloseDb();
    return 1;
  }
  return 0;
}

}  // namespace velto::app
