#include "lock/bcrypt.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "support/log.h"

namespace velto::lock {
namespace {

constexpr std::string_view kAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// crypt_r's working area holds the expanded key while it runs; it is 32 KiB, so it lives on
// the heap, and it is wiped afterwards so no key material stays behind in freed memory.
struct CryptArea {
  CryptArea() : data(std::make_unique<crypt_data>()) { std::memset(data.get(), 0, sizeof *data); }
  ~CryptArea() { explicit_bzero(data.get(), sizeof *data); }
  CryptArea(const CryptArea&) = delete;
  CryptArea& operator=(const CryptArea&) = delete;
  std::unique_ptr<crypt_data> data;
};

Status checkPassword(std::string_view password) {
  if (password.size() > kBcryptMaxPasswordBytes) {
    return Error{"bcrypt: password length exceeds 72 bytes"};
  }
  if (password.find('\0') != std::string_view::npos) {
    return Error{"bcrypt: password contains a NUL byte"};
  }
  return {};
}

// The hash of `password` under `setting` (a salt from crypt_gensalt_rn or a whole stored
// hash). crypt_r answers a setting it cannot use with a short text beginning with "*".
Result<std::string> hashWith(std::string_view password, const char* setting) {
  CryptArea area;
  std::string phrase(password);
  errno = 0;
  const char* out = crypt_r(phrase.c_str(), setting, area.data.get());
  explicit_bzero(phrase.data(), phrase.size());
  if (out == nullptr || out[0] == '*' || std::strlen(out) != kBcryptHashLength) {
    return Error{std::string("bcrypt: hashing failed") +
                 (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string())};
  }
  return std::string(out);
}

// A stored text that is a complete bcrypt hash of a standard version; anything else (a
// password typed where a hash belongs, another crypt scheme) must never reach crypt_r, which
// would happily verify against other schemes too.
Status checkHashText(std::string_view hash) {
  const Error unusable{"bcrypt: the stored text is not a bcrypt hash"};
  if (hash.size() != kBcryptHashLength) return unusable;
  if (hash.substr(0, 2) != "$2" || (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') ||
      hash[3] != '$' || hash[6] != '$') {
    return unusable;
  }
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return unusable;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < kBcryptMinCost || cost > kBcryptMaxCost) return unusable;
  if (hash.substr(7).find_first_not_of(kAlphabet) != std::string_view::npos) return unusable;
  return {};
}

bool equalInConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace

Result<std::string> bcryptHash(std::string_view password, int cost) {
  if (auto usable = checkPassword(password); !usable) return usable.error();
  if (cost < kBcryptMinCost || cost > kBcryptMaxCost) {
    return Error{"bcrypt: cost " + std::to_string(cost) + " is outside the allowed range 4 to 31"};
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  // No random bytes given: the library draws them from the operating system.
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) ==
      nullptr) {
    return Error{std::string("bcrypt: cannot make a salt: ") + std::strerror(errno)};
  }
  return hashWith(password, salt);
}

Result<std::string> BcryptPwd(const std::string& password) {
  return bcryptHash(password, kBcryptCost);
}

Status bcryptCompare(std::string_view hash, std::string_view candidate) {
  if (auto usable = checkHashText(hash); !usable) return usable;
  // The limits of hashing hold here too: a longer candidate would be cut to 72 bytes and so
  // match a password it is not.
  if (auto usable = checkPassword(candidate); !usable) return usable;
  const std::string setting(hash);
  auto computed = hashWith(candidate, setting.c_str());
  if (!computed) return computed.error();
  if (!equalInConstantTime(computed.value(), hash)) {
    return Error{"bcrypt: the password does not match the stored hash"};
  }
  return {};
}

bool CheckPasswordHash(std::string_view hash, std::string_view candidate) {
  Status matched = bcryptCompare(hash, candidate);
  if (!matched) {
    log::out("[lockscreen] CheckPasswordHash err " + matched.error().text);
    return false;
  }
  return true;
}

}  // namespace velto::lock
