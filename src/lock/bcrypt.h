#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/result.h"

// Password hashing for the lock screen: bcrypt in its "$2a$" textual form, through the
// system's crypt library.
namespace velto::lock {

// The cost of every hash the program makes: about a second per hash on this class of machine.
inline constexpr int kBcryptCost = 14;
inline constexpr int kBcryptMinCost = 4;
inline constexpr int kBcryptMaxCost = 31;

// bcrypt reads at most this many bytes of a password; a longer one would be cut silently, so
// it is refused instead.
inline constexpr std::size_t kBcryptMaxPasswordBytes = 72;

// The length of a complete hash text: "$2a$", two cost digits, "$", 22 salt and 31 hash
// characters.
inline constexpr std::size_t kBcryptHashLength = 60;

// A "$2a$" hash of `password` with a fresh random salt and the given cost (4 to 31).
// Errors: a password over 72 bytes ("bcrypt: password length exceeds 72 bytes"), a password
// holding a NUL byte (the crypt interface ends passwords there, so the bytes after it would
// not count), a cost out of range, no random salt to be had.
Result<std::string> bcryptHash(std::string_view password, int cost);

// The hash the lock-screen settings store: bcryptHash at kBcryptCost.
Result<std::string> BcryptPwd(const std::string& password);

// Whether `candidate` is the password behind `hash`: the candidate is hashed with the salt
// and cost taken from `hash`, and the results are compared in constant time. Accepts the
// standard versions "$2a$", "$2b$" and "$2y$". An error tells why not; it never holds any
// part of the candidate or the hash, so it may be logged.
Status bcryptCompare(std::string_view hash, std::string_view candidate);

// bcryptCompare for the lock screen: on any failure it prints
// "[lockscreen] CheckPasswordHash err <error>" to standard output and returns false. An empty
// or malformed `hash` (no password set) fails every candidate.
bool CheckPasswordHash(std::string_view hash, std::string_view candidate);

}  // namespace velto::lock
