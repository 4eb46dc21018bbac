#include "shell/qt/ui_scheme.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace velto::shell::qt {
namespace {

constexpr char kResourceRoot[] = ":/ui";

QByteArray mimeTypeFor(const QString& path) {
  // The usual web types first: the system database does not know every one of them, and a
  // module script must be served as JavaScript or the engine refuses it.
  static const QList<QPair<QString, QByteArray>> known = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"}, {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},     {".mp3", "audio/mpeg"},        {".wav", "audio/wav"},
      {".webm", "audio/webm"},  {".txt", "text/plain"}};
  for (const auto& [suffix, type] : known) {
    if (path.endsWith(suffix, Qt::CaseInsensitive)) return type;
  }
  return QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension).name().toUtf8();
}

}  // namespace

void registerUiScheme() {
  QWebEngineUrlScheme scheme(kUiScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void UiSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != "app" || (job->requestMethod() != "GET" && job->requestMethod() != "HEAD")) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // The resource system cannot be left through "..", but a cleaned path keeps the lookups
  // honest and maps the root to the page.
  QString path = QDir::cleanPath("/" + url.path(QUrl::FullyDecoded));
  if (path == "/") path = "/index.html";
  auto* file = new QFile(QString(kResourceRoot) + path, job);
  if (QFileInfo(*file).isDir() || !file->open(QIODevice::ReadOnly)) {
    delete file;
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  job->reply(mimeTypeFor(path), file);
}

}  // namespace velto::shell::qt
