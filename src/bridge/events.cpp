/*
 * Routes named events both ways. Page events go to every handler registered under that name, each
 * on its own task. Backend events go to whatever sink was installed last. Both directions wrap a
 * lone value into a one-element array.
 */
#include "bridge/events.h"

namespace velto::bridge {

void Events::on(const std::string& name, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[name].push_back(std::move(handler));
}

void Events::deliverFromPage(const std::string& name, const Json& data) {
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return;
    // A copy, so the spawned tasks keep their handlers after the lock is released, even if on adds
    // more meanwhile.
    handlers = it->second;
  }
  Json list = data.is_array() ? data : Json::array({data});
  for (auto& handler : handlers) {
    tasks_.spawn([handler, list] { handler(list); });
  }
}

void Events::setSink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void Events::send(const std::string& name, Json data) {
  Sink sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (sink) sink(name, data.is_array() ? data : Json::array({std::move(data)}));
}

}  // namespace velto::bridge
