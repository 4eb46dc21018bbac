#pragma once

#include <memory>
#include <string>

#include "bridge/events.h"
#include "bridge/registry.h"
#include "shell/shell.h"
#include "support/tasks.h"

class QApplication;
class QLocalServer;
class QLockFile;
class QSocketNotifier;
class QSystemTrayIcon;
class QWebEngineView;

namespace velto::shell::qt {

class BridgeObject;
class MainWindow;

// The desktop shell on Qt: one window with a web view showing the embedded UI, the bridge
// to the page over the web channel, native dialogs and notifications, single-instance
// hand-off and the quit sequence.
class QtShell final : public Shell, public Runner {
 public:
  // Registers the UI scheme and creates the application object. The program's own
  // arguments are not passed on: it reads none.
  QtShell();
  ~QtShell() override;
  QtShell(const QtShell&) = delete;
  QtShell& operator=(const QtShell&) = delete;

  // True when another instance of this user already runs; it has been asked to bring its
  // window to the front, and this process should end.
  bool handOffToRunningInstance();

  // Runs the window until the application quits.
  Status run(const WindowOptions& options, const Hooks& hooks,
             const bridge::Registry& registry) override;

  // Shell
  void emitEvent(const std::string& name, bridge::Json data) override;
  void onEvent(const std::string& name,
               std::function<void(const bridge::Json& data)> handler) override;
  Result<std::string> messageDialog(const MessageDialogOptions& options) override;
  Result<std::vector<std::string>> openMultipleFilesDialog(
      const OpenDialogOptions& options) override;
  Environment environment() const override;
  void openURL(const std::string& url) override;
  void quit() override;
  Status showNotification(const std::string& title, const std::string& message) override;

 private:
  // Picks how the window is drawn; runs before the application object exists.
  void chooseRendering();
  void requestQuit();
  void finish();
  void showWindow();
  void installTerminationHandler();
  void installTray(const WindowOptions& options);
  std::string pageBridgeScript(const bridge::Registry& registry) const;

  int argc_ = 1;
  char* argv_[2];
  std::unique_ptr<QApplication> application_;
  Tasks tasks_;
  bridge::Events events_{tasks_};
  Hooks hooks_;
  MainWindow* window_ = nullptr;
  QWebEngineView* view_ = nullptr;
  BridgeObject* bridge_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  std::unique_ptr<QLockFile> instanceLock_;
  QLocalServer* instanceServer_ = nullptr;
  QSocketNotifier* terminationNotifier_ = nullptr;
  bool quitting_ = false;
  bool finished_ = false;
};

}  // namespace velto::shell::qt
