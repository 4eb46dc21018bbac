/*
 * Turns OpenSSL's error queue into one line of text for the relay's error messages.
 */
#include "relay/openssl_error.h"

#include <openssl/err.h>

namespace velto::relay {

std::string lastOpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace velto::relay
