#pragma once

#include <QByteArray>
#include <QWebEngineUrlSchemeHandler>

namespace velto::shell::qt {

// The embedded user interface is served from velto://app/, a secure, CORS-enabled scheme
// with host syntax, so the page is a secure context with its own persistent origin.
inline constexpr char kUiScheme[] = "velto";
inline constexpr char kUiOrigin[] = "velto://app";

// Must run before the application object exists.
void registerUiScheme();

class UiSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace velto::shell::qt
