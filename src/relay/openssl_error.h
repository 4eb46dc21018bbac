#pragma once

#include <string>

namespace velto::relay {

// Takes the oldest entry from OpenSSL's error queue as text and empties the queue, so an
// earlier failure never shows up in the report of a later one.
std::string lastOpenSslError();

}  // namespace velto::relay
