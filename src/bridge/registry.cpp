/*
 * Lists bound method names and dispatches a call by name, turning an unknown name or any exception
 * thrown by the method into a rejected Reply after logging it.
 */
#include "bridge/registry.h"

#include "support/log.h"

namespace velto::bridge {

std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  out.reserve(methods_.size());
  for (const auto& entry : methods_) out.push_back(entry.first);
  return out;
}

Reply Registry::call(const std::string& name, const Json& args) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) return Reply::rejected("no such method: " + name);
  try {
    // Arity and argument-kind rejections are built inside the invoker and pass through here
    // without a log line.
    return it->second(args);
  } catch (const std::exception& e) {
    log::line("[bridge] " + name + " failed: " + e.what());
    return Reply::rejected(e.what());
  } catch (...) {
    log::line("[bridge] " + name + " failed with an unknown fault");
    return Reply::rejected("unknown panic");
  }
}

}  // namespace velto::bridge
