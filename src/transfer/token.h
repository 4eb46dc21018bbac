#pragma once

#include <string>

#include "support/result.h"

namespace velto::transfer {

// The token goes into a request line and a header as it is, so a space or a control
// character in it would split the request. A real token never holds one.
inline Status checkToken(const std::string& jwt) {
  for (unsigned char c : jwt) {
    if (c <= 0x20 || c >= 0x7f) {
      return Error{"the session token holds a character that cannot be sent"};
    }
  }
  return {};
}

}  // namespace velto::transfer
