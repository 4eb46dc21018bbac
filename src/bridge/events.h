#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/codec.h"
#include "support/tasks.h"

namespace velto::bridge {

// Named events in both directions. The backend subscribes to page events and emits its own
// towards the page through a sink that the transport installs. `data` is always the JSON
// array of the event's data values.
class Events {
 public:
  using Handler = std::function<void(const Json& data)>;
  using Sink = std::function<void(const std::string& name, const Json& data)>;

  explicit Events(Tasks& tasks) : tasks_(tasks) {}

  void on(const std::string& name, Handler handler);

  // A page emitted `name`: every backend handler runs on a task of its own.
  void deliverFromPage(const std::string& name, const Json& data);

  void setSink(Sink sink);

  // Safe from any thread. Events emitted while no sink is installed are dropped.
  void send(const std::string& name, Json data = Json::array());

 private:
  Tasks& tasks_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Handler>> handlers_;
  Sink sink_;
};

}  // namespace velto::bridge
