#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

#include "shell/qt/notifications.h"

namespace velto::shell::qt {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";

// Servers that render body markup would read "<" and "&" as tags and entities; those get
// the body escaped so the user sees exactly the text that was sent.
bool serverRendersMarkup(QDBusConnection& bus) {
  QDBusMessage query =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
  QDBusReply<QStringList> capabilities = bus.call(query, QDBus::Block, 5000);
  return capabilities.isValid() && capabilities.value().contains("body-markup");
}

}  // namespace

Status showDesktopNotification(const std::string& title, const std::string& message) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    return Error{"notification service unavailable: " + bus.lastError().message().toStdString()};
  }
  QString body = QString::fromStdString(message);
  if (serverRendersMarkup(bus)) body = body.toHtmlEscaped();

  QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  notify << QString("velto-desktop")       // app_name
         << uint{0}                        // replaces_id
         << QString()                      // app_icon: none
         << QString::fromStdString(title)  // summary
         << body                           // body
         << QStringList()                  // actions
         << QVariantMap()                  // hints
         << int{-1};                       // expire_timeout: the server's default
  QDBusMessage reply = bus.call(notify, QDBus::Block, 10000);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    return Error{"notification failed: " + reply.errorMessage().toStdString()};
  }
  return {};
}

}  // namespace velto::shell::qt
