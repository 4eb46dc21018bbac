#pragma once

#include <QObject>
#include <QString>

#include "bridge/events.h"
#include "bridge/registry.h"
#include "support/tasks.h"

namespace velto::shell::qt {

// The one object the page reaches through the web channel. Every call is decoded and run
// on a task of its own; its outcome comes back as `settled` on the GUI thread.
class BridgeObject : public QObject {
  Q_OBJECT

 public:
  BridgeObject(const bridge::Registry& registry, bridge::Events& events, Tasks& tasks,
               QObject* parent = nullptr);

  // Thread-safe: queues the signal onto the GUI thread.
  void sendEvent(const std::string& name, const bridge::Json& data);

 public slots:
  void call(int id, const QString& method, const QString& argumentsJson);
  void emitEvent(const QString& name, const QString& dataJson);
  void openURL(const QString& url);

 signals:
  void settled(int id, bool resolved, const QString& payload);
  void eventEmitted(const QString& name, const QString& dataJson);
  void openUrlRequested(const QString& url);

 private:
  const bridge::Registry& registry_;
  bridge::Events& events_;
  Tasks& tasks_;
};

}  // namespace velto::shell::qt
