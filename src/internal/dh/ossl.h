#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

// Small ownership helpers around OpenSSL's EVP objects, shared by the key modules.
namespace velto::ossl {

// Keys are immutable once made and OpenSSL allows concurrent use of one key from several
// threads (each with its own context), so copies of a key share one object.
using Pkey = std::shared_ptr<EVP_PKEY>;

// Takes ownership of `key`; nothing for a null pointer.
Pkey adopt(EVP_PKEY* key);

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const;
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const;
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The reason of the oldest error on this thread's OpenSSL error queue, or `fallback` when
// the queue is empty. The queue is cleared either way, so a stale error never shows up in a
// later, unrelated message.
std::string takeError(std::string_view fallback);

}  // namespace velto::ossl
