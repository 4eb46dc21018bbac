#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/downloaded_files.h"
#include "support/result.h"

// Attachments. An encrypted attachment is AES-GCM with a fresh key and nonce per file, no
// associated data and no header:
//
//   offset 0       12 bytes  nonce
//   offset 12      N bytes   ciphertext of the whole plain file (N = its size)
//   offset 12 + N  16 bytes  authentication tag
//
// Files are streamed through the cipher in fixed-size chunks, so memory use does not grow
// with the file. Outputs are written to a hidden temporary file beside the target and renamed
// into place only when complete (for decryption: only after the tag verified), so a failure
// never leaves a partial or unauthenticated file under the target's name.
namespace velto::crypto {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kFileKeySize = 16;  // AES-128 for every new file
// Large enough that system calls do not dominate (each costs several microseconds here), small
// enough to stay a fixed, modest amount of memory per running call. Data is encrypted in place.
inline constexpr std::size_t kChunkSize = 1024 * 1024;

// Fills `size` bytes; false when the source failed.
using RandomSource = bool (*)(std::uint8_t* bytes, std::size_t size);
bool systemRandom(std::uint8_t* bytes, std::size_t size);

// Encrypts `plainPath` into `plainPath` + ".enc" (mode 0644 before the umask) and returns
// that path and the file key as 32 lower-case hex digits. If the random source fails the
// process ends with exit status 1, as no safe key or nonce can be had.
Result<std::vector<std::string>> EncryptFile(const std::string& plainPath,
                                             RandomSource random = systemRandom);

// Decrypts `encryptedPath` with the key given in hex (16, 24 or 32 bytes; decoding stops at
// the first pair that is not hexadecimal) into the same path without its last extension
// (mode 0644 before the umask), adds that path to `downloaded` and returns it.
Result<std::string> DecryptFile(const std::string& encryptedPath, const std::string& keyHex,
                                DownloadedFiles& downloaded);

// Writes a recording given as standard Base64 into a new file "<random>.webm" (mode 0600)
// in `tempDir` and returns its path.
Result<std::string> WriteRawBytesToFile(const std::string& base64Text, const std::string& tempDir);

}  // namespace velto::crypto
