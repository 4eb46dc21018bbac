/*
 * Links the page's web channel to the bridge registry and events. A call from the page is parsed
 * and dispatched on a task, and its reply comes back as a queued `settled` signal. Outgoing events
 * are turned into text before being queued, so the queued lambdas carry only QStrings.
 */
#include "shell/qt/bridge_object.h"

#include <QMetaObject>

namespace velto::shell::qt {

BridgeObject::BridgeObject(const bridge::Registry& registry, bridge::Events& events, Tasks& tasks,
                           QObject* parent)
    : QObject(parent), registry_(registry), events_(events), tasks_(tasks) {}

void BridgeObject::sendEvent(const std::string& name, const bridge::Json& data) {
  // Both name and data are converted on the calling thread, and the queued lambda holds copies.
  QString qName = QString::fromStdString(name);
  QString qData = QString::fromStdString(bridge::toText(data));
  QMetaObject::invokeMethod(
      this, [this, qName, qData] { emit eventEmitted(qName, qData); }, Qt::QueuedConnection);
}

void BridgeObject::call(int id, const QString& method, const QString& argumentsJson) {
  std::string name = method.toStdString();
  std::string text = argumentsJson.toStdString();
  // The task captures `this` and the registry, so both must outlive every spawned call.
  tasks_.spawn([this, id, name = std::move(name), text = std::move(text)] {
    // Parsing without exceptions yields a discarded value for bad JSON, which becomes a rejected
    // reply.
    bridge::Json arguments = bridge::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    bridge::Reply reply = arguments.is_discarded()
                              ? bridge::Reply::rejected(name + ": arguments are not valid JSON")
                              : registry_.call(name, arguments);
    // A resolved reply without a value settles with an empty string; a rejected one carries its
    // error text.
    QString payload =
        reply.resolved
            ? (reply.value ? QString::fromStdString(bridge::toText(*reply.value)) : QString())
            : QString::fromStdString(reply.error);
    bool resolved = reply.resolved;
    QMetaObject::invokeMethod(
        this, [this, id, resolved, payload] { emit settled(id, resolved, payload); },
        Qt::QueuedConnection);
  });
}

void BridgeObject::emitEvent(const QString& name, const QString& dataJson) {
  bridge::Json data =
      bridge::Json::parse(dataJson.toStdString(), nullptr, /*allow_exceptions=*/false);
  // Only a list of data values is an event; anything else is dropped unseen.
  if (!data.is_array()) return;
  events_.deliverFromPage(name.toStdString(), data);
}

void BridgeObject::openURL(const QString& url) { emit openUrlRequested(url); }

}  // namespace velto::shell::qt
