#pragma once

#include <string>

#include "support/result.h"

namespace velto::shell::qt {

// Shows a desktop notification through the system's notification service, with no icon or
// sound of its own. The texts are handed over as data, never as markup or commands.
Status showDesktopNotification(const std::string& title, const std::string& message);

}  // namespace velto::shell::qt
