/*
 * Gives OpenSSL keys and contexts owners whose deleters call the matching free function, and turns
 * this thread's error queue into one message.
 */
#include "internal/dh/ossl.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace velto::ossl {

Pkey adopt(EVP_PKEY* key) {
  if (!key) return {};
  return Pkey(key, [](EVP_PKEY* owned) { EVP_PKEY_free(owned); });
}

void PkeyCtxFree::operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }

void CipherCtxFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

std::string takeError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  // The oldest code is already held in code, so clearing only drops the later entries.
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  if (!reason) return std::string(fallback);
  return reason;
}

}  // namespace velto::ossl
