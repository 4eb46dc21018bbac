#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bridge/codec.h"
#include "bridge/registry.h"
#include "support/result.h"

// What the backend needs from the desktop shell. The Qt implementation lives in shell/qt;
// tests use a fake. Nothing here depends on Qt.
namespace velto::shell {

struct Environment {
  std::string buildType;  // "production" or "dev"
  std::string platform;   // "linux", "darwin", "windows"
  std::string arch;       // "amd64", "arm64", ...
};

enum class DialogKind { Info, Warning, Error, Question };

struct MessageDialogOptions {
  DialogKind kind = DialogKind::Info;
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  std::string defaultButton;
  std::string cancelButton;
};

struct FileFilter {
  std::string displayName;  // "Images (*.png;*.jpg)"
  std::string pattern;      // "*.png;*.jpg"
};

struct OpenDialogOptions {
  std::string title;
  std::string defaultDirectory;
  std::vector<FileFilter> filters;
};

// The shell context handed to every hook. Every method is safe to call from any thread;
// dialogs block the caller until the user answered.
class Shell {
 public:
  virtual ~Shell() = default;

  // Sends `name` to every page subscriber; `data` is the array of the event's values.
  virtual void emitEvent(const std::string& name, bridge::Json data) = 0;
  // Subscribes to an event the page emits; the handler runs on a task of its own.
  virtual void onEvent(const std::string& name,
                       std::function<void(const bridge::Json& data)> handler) = 0;

  // The label of the chosen button, or an error when no dialog could be shown.
  virtual Result<std::string> messageDialog(const MessageDialogOptions& options) = 0;
  // The chosen paths; empty when the user cancelled.
  virtual Result<std::vector<std::string>> openMultipleFilesDialog(
      const OpenDialogOptions& options) = 0;

  virtual Environment environment() const = 0;
  virtual void openURL(const std::string& url) = 0;
  // Asks to quit; the before-close hook still decides.
  virtual void quit() = 0;
  // A desktop notification through the system's notification service.
  virtual Status showNotification(const std::string& title, const std::string& message) = 0;
};

struct Hooks {
  std::function<void(Shell&)> startup;
  std::function<void(Shell&)> domReady;
  // True keeps the application running.
  std::function<bool(Shell&)> beforeClose;
  std::function<void(Shell&)> shutdown;
};

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
  int maxWidth = 0;
  int maxHeight = 0;
  bool resizable = true;
  bool fullscreen = false;
  bool frameless = false;
  bool startHidden = false;
  bool alwaysOnTop = false;
  bool hideOnClose = true;
  bool defaultContextMenu = false;
  std::string programName;  // Linux: the name the desktop shows
  std::string aboutTitle;   // macOS About box
  std::string aboutMessage;
  std::string iconAsset;  // path of the application icon within the embedded UI
};

// Runs the window until the application quits; the desktop shell implements it.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Status run(const WindowOptions& options, const Hooks& hooks,
                     const bridge::Registry& registry) = 0;
};

}  // namespace velto::shell
