/*
 * Builds and runs the Qt desktop shell. It sets up the application, a per-user single-instance
 * lock with a local socket for handing off to a running instance, and a web view that loads the UI
 * scheme with the bridge object and its script injected. It also installs a tray menu and
 * termination-signal handling. The constructor must come first, then `handOffToRunningInstance`,
 * then `run`, which blocks in the event loop and afterwards tears the window down. Quitting passes
 * through `requestQuit`, where `beforeClose` may keep the window open, and then `finish`, which
 * runs the shutdown hook once and stops the loop. Dialogs requested from other threads run on the
 * GUI thread while the caller waits.
 */
#include "shell/qt/qt_shell.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QShortcut>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QThread>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <csignal>

#include "shell/qt/bridge_object.h"
#include "shell/qt/main_window.h"
#include "shell/qt/notifications.h"
#include "shell/qt/ui_scheme.h"
#include "support/log.h"

#ifdef Q_OS_MACOS
#include <QMenuBar>

#include "shell/qt/window_style_macos.h"
#endif

// Resources compiled into static libraries are registered by hand, from the global namespace.
static void registerEmbeddedResources() {
  Q_INIT_RESOURCE(ui);
  Q_INIT_RESOURCE(shell);
}

namespace velto::shell::qt {
namespace {

// A signal handler may only make async-signal-safe calls such as `write`, so it writes a byte here
// and the GUI thread's notifier reads it.
int terminationPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  char byte = 1;
  [[maybe_unused]] auto written = ::write(terminationPipe[1], &byte, 1);
}

// The user id keeps different users' instances apart, for both the lock file and the local server
// name.
QString instanceKey() { return "velto-desktop-" + QString::number(::getuid()); }

// Runs `work` on the GUI thread and waits for its result; runs it directly when already there.
template <typename F>
auto onGuiThread(F work) -> decltype(work()) {
  // A BlockingQueuedConnection to the GUI thread from the GUI thread itself would never return, so
  // that case runs inline.
  if (QThread::currentThread() == qApp->thread()) return work();
  // The result starts as an error and is returned unchanged if the queued call does not run.
  decltype(work()) result{Error{"the desktop shell is shutting down"}};
  // Capturing by reference relies on the caller blocking until the lambda has run.
  QMetaObject::invokeMethod(
      qApp, [&] { result = work(); }, Qt::BlockingQueuedConnection);
  return result;
}

QMessageBox::Icon iconFor(DialogKind kind) {
  switch (kind) {
    case DialogKind::Question:
      return QMessageBox::Question;
    case DialogKind::Warning:
      return QMessageBox::Warning;
    case DialogKind::Error:
      return QMessageBox::Critical;
    case DialogKind::Info:
      break;
  }
  // Info, and any value not listed above, maps to Information.
  return QMessageBox::Information;
}

class PermissiveMediaPage : public QWebEnginePage {
 public:
  PermissiveMediaPage(QWebEngineProfile* profile, QObject* parent)
      : QWebEnginePage(profile, parent) {
    // Calls and voice messages need the microphone; nothing else is granted.
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, Feature feature) {
              // Only origins on the UI scheme may get the microphone; every other feature and
              // origin is denied.
              bool ours = origin.scheme() == kUiScheme;
              bool microphone = feature == MediaAudioCapture;
              setFeaturePermission(
                  origin, feature,
                  ours && microphone ? PermissionGrantedByUser : PermissionDeniedByUser);
            });
  }
};

}  // namespace

// It is called before the QApplication exists, because the graphics API and the shared-context
// attribute must both be chosen before then.
void QtShell::chooseRendering() {
#if defined(Q_OS_LINUX)
  // The window is at most 1024 x 768 and shows a chat page: the CPU composes it fast enough, and
  // leaving OpenGL out spares the GL stack the process would otherwise keep resident (on machines
  // without a GPU driver, a whole software rasteriser on top: about 90 MB in all). With Qt's
  // software scene graph the web engine composes in software too. Qt's own variable still wins
  // where the user has set it.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
#else
  // Elsewhere the GL contexts are shared, which Qt WebEngine needs set before the application is
  // created.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
#endif
}

QtShell::QtShell() {
  // QApplication keeps references to argc and argv for its whole life, so they point at storage
  // that outlives it. argv_[1] ends the list.
  static char programName[] = "velto-desktop";
  argv_[0] = programName;
  argv_[1] = nullptr;
  // Scheme registration and the rendering choice both come before the QApplication is built.
  registerUiScheme();
  chooseRendering();
  application_ = std::make_unique<QApplication>(argc_, argv_);
  QApplication::setApplicationName("Velto");
  // With the window hidden to the tray, closing it must not end the event loop.
  QApplication::setQuitOnLastWindowClosed(false);
  registerEmbeddedResources();
}

// Clearing the sink keeps events from reaching a bridge object that is being destroyed.
QtShell::~QtShell() { events_.setSink({}); }

// It returns true when another instance holds the lock. That instance has then been asked to show
// its window, and this process should stop.
bool QtShell::handOffToRunningInstance() {
  QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (runtime.isEmpty()) runtime = QDir::tempPath();
  QDir().mkpath(runtime);
  instanceLock_ = std::make_unique<QLockFile>(runtime + "/" + instanceKey() + ".lock");
  // A stale time of 0 turns off staleness by age, so the lock is taken over only when its owning
  // process is gone.
  instanceLock_->setStaleLockTime(0);
  if (!instanceLock_->tryLock(0)) {
    QLocalSocket socket;
    socket.connectToServer(instanceKey());
    if (socket.waitForConnected(2000)) {
      // The server never reads the message: any connection makes it show the window.
      socket.write("show\n");
      socket.waitForBytesWritten(1000);
      socket.disconnectFromServer();
    }
    log::line("another instance is running; it was asked to show its window");
    return true;
  }
  // Holding the lock means no live instance owns the name, so a socket left by an ended one is
  // removed before listening.
  QLocalServer::removeServer(instanceKey());
  instanceServer_ = new QLocalServer(application_.get());
  // UserAccessOption lets only the same user connect.
  instanceServer_->setSocketOptions(QLocalServer::UserAccessOption);
  // If listening fails, this instance still runs, but later launches cannot bring it forward.
  if (!instanceServer_->listen(instanceKey())) {
    log::line("single-instance listener failed: " + instanceServer_->errorString().toStdString());
  }
  QObject::connect(instanceServer_, &QLocalServer::newConnection, instanceServer_, [this] {
    while (QLocalSocket* peer = instanceServer_->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      showWindow();
    }
  });
  return false;
}

std::string QtShell::pageBridgeScript(const bridge::Registry& registry) const {
  // The channel library is placed first so QWebChannel is defined before the bridge script uses
  // it. Each placeholder is replaced at its first occurrence, and a missing one leaves the script
  // as it was.
  auto read = [](const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll().toStdString();
  };
  std::string channel = read(":/qtwebchannel/qwebchannel.js");
  std::string script = read(":/shell/page_bridge.js");
  Environment env = environment();
  bridge::Json environmentJson = {
      {"buildType", env.buildType}, {"platform", env.platform}, {"arch", env.arch}};
  auto replace = [&script](const std::string& placeholder, const std::string& value) {
    if (auto at = script.find(placeholder); at != std::string::npos) {
      script.replace(at, placeholder.size(), value);
    }
  };
  replace("/*@METHODS@*/ []", bridge::toText(bridge::Json(registry.names())));
  replace("/*@ENVIRONMENT@*/ {}", bridge::toText(environmentJson));
  return channel + "\n" + script;
}

Status QtShell::run(const WindowOptions& options, const Hooks& hooks,
                    const bridge::Registry& registry) {
  hooks_ = hooks;

  auto* profile = new QWebEngineProfile("velto", application_.get());
  profile->installUrlSchemeHandler(kUiScheme, new UiSchemeHandler(profile));
  // The UI comes from resources and server traffic is private: nothing to keep on disk.
  profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  auto* settings = profile->settings();
  // Media may start without a click, e.g. sounds for incoming messages.
  settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
  settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, true);

  // The window has no parent and is deleted by hand after the event loop ends.
  window_ = new MainWindow(options.hideOnClose);
  window_->setWindowTitle(QString::fromStdString(options.title));
  window_->resize(options.width, options.height);
  window_->setMinimumSize(options.minWidth, options.minHeight);
  window_->setMaximumSize(options.maxWidth, options.maxHeight);
  if (options.alwaysOnTop) window_->setWindowFlag(Qt::WindowStaysOnTopHint);
  if (options.frameless) window_->setWindowFlag(Qt::FramelessWindowHint);
  QIcon icon(":/ui/" + QString::fromStdString(options.iconAsset));

  view_ = new QWebEngineView(window_);
  // The page is parented to the view, so it goes away with the window.
  auto* page = new PermissiveMediaPage(profile, view_);
  view_->setPage(page);
  if (!options.defaultContextMenu) view_->setContextMenuPolicy(Qt::NoContextMenu);
  window_->setCentralWidget(view_);

#if defined(Q_OS_MACOS)
  window_->setUnifiedTitleAndToolBarOnMac(false);
  applyMacWindowStyle(window_);
  auto* menuBar = new QMenuBar(nullptr);
  auto* appMenu = menuBar->addMenu("Velto");
  auto* about = appMenu->addAction("About");
  about->setMenuRole(QAction::AboutRole);
  QObject::connect(about, &QAction::triggered, window_, [options, icon, this] {
    QMessageBox box(window_);
    box.setWindowTitle(QString::fromStdString(options.aboutTitle));
    box.setIconPixmap(icon.pixmap(64, 64));
    box.setText(QString::fromStdString(options.aboutMessage));
    box.exec();
  });
#elif defined(Q_OS_WIN)
  window_->setAttribute(Qt::WA_TranslucentBackground);
  page->setBackgroundColor(Qt::transparent);
  window_->setWindowIcon(QIcon());
  view_->setZoomFactor(1.0);
#else
  window_->setAttribute(Qt::WA_TranslucentBackground);
  window_->setWindowIcon(icon);
  QApplication::setWindowIcon(icon);
  QGuiApplication::setDesktopFileName("velto");
#endif

  // The bridge exists before any page script runs.
  bridge_ = new BridgeObject(registry, events_, tasks_, application_.get());
  auto* channel = new QWebChannel(page);
  channel->registerObject("velto", bridge_);
  page->setWebChannel(channel);
  QWebEngineScript bridgeScript;
  bridgeScript.setName("velto-bridge");
  bridgeScript.setSourceCode(QString::fromStdString(pageBridgeScript(registry)));
  bridgeScript.setInjectionPoint(QWebEngineScript::DocumentCreation);
  bridgeScript.setWorldId(QWebEngineScript::MainWorld);
  bridgeScript.setRunsOnSubFrames(false);
  page->scripts().insert(bridgeScript);
  // The sink may be called from any thread, because `sendEvent` only queues a signal.
  events_.setSink([this](const std::string& name, const bridge::Json& data) {
    bridge_->sendEvent(name, data);
  });
  // URLs from the page go through `openURL`'s scheme check before reaching the desktop.
  QObject::connect(bridge_, &BridgeObject::openUrlRequested, bridge_,
                   [this](const QString& url) { openURL(url.toStdString()); });

  // A load that a reload overtakes reports failure although the page that replaced it is up
  // and its bridge works, so every finished load counts as the page being ready.
  QObject::connect(page, &QWebEnginePage::loadFinished, page, [this](bool ok) {
    if (!ok) log::line("the page reported a failed or interrupted load");
    if (hooks_.domReady) hooks_.domReady(*this);
  });
  QObject::connect(window_, &MainWindow::closeRequested, window_, [this] { requestQuit(); });

  auto* quitShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), window_);
  // As an application shortcut it works whichever of the app's windows has focus.
  quitShortcut->setContext(Qt::ApplicationShortcut);
  QObject::connect(quitShortcut, &QShortcut::activated, window_, [this] { requestQuit(); });
  installTray(options);
  installTerminationHandler();

  // The startup hook runs before the page is requested.
  if (hooks_.startup) hooks_.startup(*this);
  // Loading before showing lets the page's renderer start while the window maps.
  view_->load(QUrl(QString(kUiOrigin) + "/"));
  if (!options.startHidden) window_->show();

  // `finish` does nothing if a quit path already ran it. The sink is cleared next so no event
  // reaches the bridge, then the call tasks, which use the bridge and registry, get up to two
  // seconds before the window goes.
  int code = application_->exec();
  finish();
  events_.setSink({});
  tasks_.waitIdle(std::chrono::seconds(2));
  delete window_;
  window_ = nullptr;
  view_ = nullptr;
  // A nonzero exit status from the event loop becomes an error.
  if (code != 0) return Error{"the desktop shell ended with status " + std::to_string(code)};
  return {};
}

void QtShell::installTray(const WindowOptions& options) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  // The tray shows whatever icon the platform branch gave the window.
  tray_ = new QSystemTrayIcon(window_->windowIcon(), window_);
  tray_->setToolTip(QString::fromStdString(options.programName));
  auto* menu = new QMenu(window_);
  QObject::connect(menu->addAction("Show"), &QAction::triggered, window_, [this] { showWindow(); });
  QObject::connect(menu->addAction("Quit"), &QAction::triggered, window_,
                   [this] { requestQuit(); });
  tray_->setContextMenu(menu);
  QObject::connect(tray_, &QSystemTrayIcon::activated, window_,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     // Trigger is a plain click; the context menu covers the other reasons.
                     if (reason == QSystemTrayIcon::Trigger) showWindow();
                   });
  tray_->show();
}

void QtShell::installTerminationHandler() {
  // A termination request from the session ends the process through the shutdown hook,
  // without asking: nobody is there to answer.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, terminationPipe) != 0) return;
  terminationNotifier_ =
      new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, application_.get());
  QObject::connect(terminationNotifier_, &QSocketNotifier::activated, terminationNotifier_, [this] {
    char byte;
    [[maybe_unused]] auto got = ::read(terminationPipe[0], &byte, 1);
    // The shutdown hook then runs on the GUI thread instead of inside the signal handler.
    finish();
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART makes system calls interrupted by the signal resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

void QtShell::showWindow() {
  if (!window_) return;
  // showNormal also brings back a hidden or minimised window.
  window_->showNormal();
  window_->raise();
  window_->activateWindow();
}

void QtShell::requestQuit() {
  // `quitting_` stops re-entry while `beforeClose` runs, for example from a second close delivered
  // while its dialog is open. After `finish`, every call does nothing.
  if (quitting_ || finished_) return;
  quitting_ = true;
  // Without a hook, the quit goes ahead.
  bool stayOpen = hooks_.beforeClose ? hooks_.beforeClose(*this) : false;
  quitting_ = false;
  if (!stayOpen) finish();
}

void QtShell::finish() {
  // `finished_` ensures the shutdown hook runs once, whether termination, the window or the tray
  // asked first.
  if (finished_) return;
  finished_ = true;
  if (hooks_.shutdown) hooks_.shutdown(*this);
  application_->exit(0);
}

void QtShell::emitEvent(const std::string& name, bridge::Json data) {
  events_.send(name, std::move(data));
}

void QtShell::onEvent(const std::string& name,
                      std::function<void(const bridge::Json& data)> handler) {
  events_.on(name, std::move(handler));
}

// It returns the label of the clicked button. Escape, closing, or the added OK gives
// `cancelButton`, or an empty string when none is set.
Result<std::string> QtShell::messageDialog(const MessageDialogOptions& options) {
  return onGuiThread([&]() -> Result<std::string> {
    if (!window_) return Error{"no window to show the dialog on"};
    // With the window hidden, the box gets no parent and appears on its own.
    QMessageBox box(window_->isVisible() ? window_ : nullptr);
    box.setIcon(iconFor(options.kind));
    box.setWindowTitle(QString::fromStdString(options.title));
    box.setText(QString::fromStdString(options.title));
    box.setInformativeText(QString::fromStdString(options.message));
    std::vector<std::pair<QPushButton*, std::string>> buttons;
    for (const auto& label : options.buttons) {
      auto* button = box.addButton(QString::fromStdString(label), QMessageBox::ActionRole);
      buttons.emplace_back(button, label);
      if (label == options.defaultButton) box.setDefaultButton(button);
      if (label == options.cancelButton) box.setEscapeButton(button);
    }
    if (buttons.empty()) box.addButton(QMessageBox::Ok);
    box.exec();
    for (const auto& [button, label] : buttons) {
      if (box.clickedButton() == button) return label;
    }
    if (!options.cancelButton.empty()) return options.cancelButton;
    return std::string();
  });
}

Result<std::vector<std::string>> QtShell::openMultipleFilesDialog(
    const OpenDialogOptions& options) {
  return onGuiThread([&]() -> Result<std::vector<std::string>> {
    QStringList filters;
    for (const auto& filter : options.filters) {
      // A pattern "*.png;*.jpg" named "Images" becomes "Images (*.png *.jpg)", and the filters are
      // joined with ";;".
      QString pattern = QString::fromStdString(filter.pattern).replace(';', ' ');
      filters << QString::fromStdString(filter.displayName) + " (" + pattern + ")";
    }
    QStringList chosen = QFileDialog::getOpenFileNames(
        window_, QString::fromStdString(options.title),
        QString::fromStdString(options.defaultDirectory), filters.join(";;"));
    std::vector<std::string> paths;
    // A cancelled dialog yields an empty list, not an error.
    for (const auto& path : chosen) paths.push_back(path.toStdString());
    return paths;
  });
}

Environment QtShell::environment() const {
  Environment env;
#ifdef VELTO_PRODUCTION_BUILD
  env.buildType = "production";
#else
  env.buildType = "dev";
#endif
#if defined(Q_OS_MACOS)
  env.platform = "darwin";
#elif defined(Q_OS_WIN)
  env.platform = "windows";
#else
  env.platform = "linux";
#endif
  QString arch = QSysInfo::buildCpuArchitecture();
  // Only these two names are mapped; any other architecture passes through as Qt reports it.
  if (arch == "x86_64") arch = "amd64";
  if (arch == "i386") arch = "386";
  env.arch = arch.toStdString();
  return env;
}

void QtShell::openURL(const std::string& url) {
  QUrl target(QString::fromStdString(url), QUrl::StrictMode);
  // Only web addresses leave for the browser: a page-supplied file: or custom-scheme URL
  // could open or run something local.
  if (!target.isValid() || (target.scheme() != "https" && target.scheme() != "http")) {
    log::line("refused to open a URL that is not a web address");
    return;
  }
  // Queuing runs the opener on the GUI thread after this call returns, whichever thread called it.
  QMetaObject::invokeMethod(
      qApp, [target] { QDesktopServices::openUrl(target); }, Qt::QueuedConnection);
}

void QtShell::quit() {
  // Queuing lets any thread ask to quit, while `requestQuit` and its hooks run on the GUI thread.
  QMetaObject::invokeMethod(
      qApp, [this] { requestQuit(); }, Qt::QueuedConnection);
}

Status QtShell::showNotification(const std::string& title, const std::string& message) {
  return showDesktopNotification(title, message);
}

}  // namespace velto::shell::qt
