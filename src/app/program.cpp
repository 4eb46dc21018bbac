#include "app/program.h"

#include "app/app.h"
#include "bridge/registry.h"
#include "db/db.h"
#include "models/config.h"
#include "relay/catalogue.h"
#include "relay/relay.h"
#include "support/log.h"

namespace velto::app {

int runProgram(shell::Runner& shell, const ProgramSetup& setup) {
  App app({.dataDir = setup.dataDir,
           .relayPort = setup.relayPort,
           .torCheckUrl = setup.torCheckUrl,
           .extraTrustAnchorsPem = std::string(setup.extraTrustAnchors)});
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

  // The relay serves before the window opens; the settings it starts with are those just
  // loaded, and its pins stay those of the server chosen now.
  auto relay = relay::Relay::start({
      .host = "127.0.0.1",
      .port = setup.relayPort,
      .downloadsDir = setup.dataDir + "/downloads",
      .pinned = relay::choosePinnedEntry(app.servers(), app.config().ServerHost),
      .settings =
          [&app] {
            const models::AppConfig config = app.config();
            return relay::RelaySettings{config.ServerHost, config.TorIsEnabled, config.TorSocksUrl};
          },
      .onTlsError =
          [&app](const relay::TlsError& error) {
            app.emitToPage("velto:tls:error", bridge::Json::array({relay::toJson(error)}));
          },
      .clientIdentity = relay::ClientIdentityFiles{setup.dataDir + "/relay/client.crt",
                                                   setup.dataDir + "/relay/client.key"},
      .extraTrustAnchorsPem = std::string(setup.extraTrustAnchors),
      .pageOrigin = "velto://app",
  });
  if (!relay) {
    log::line(relay.error().text);
    db::CloseDb();
    return 1;
  }

  bridge::Registry registry;
  app.bindMethods(registry);
  const auto ran = shell.run(App::windowOptions(), app.hooks(), registry);
  relay.value()->stop();
  if (!ran) {
    log::line(ran.error().text);
    db::CloseDb();
    return 1;
  }
  return 0;
}

}  // namespace velto::app
