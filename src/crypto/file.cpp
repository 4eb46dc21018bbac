/*
 * Encrypts and decrypts attachment files with AES-GCM in the nonce, ciphertext, tag layout, and
 * saves Base64 recordings to a new temporary file. Both cipher paths stream through one chunk
 * buffer, transforming data in place. They write through PendingFile, a hidden sibling file that
 * commit renames onto the target and that its destructor unlinks otherwise. EncryptFile takes key
 * and nonce from the given RandomSource and ends the process if that source fails. DecryptFile
 * reads the nonce, streams the body, then checks the trailing tag before committing and recording
 * the path in DownloadedFiles.
 */
#include "crypto/file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>

#include "internal/dh/key_file.h"
#include "internal/dh/ossl.h"
#include "support/base64.h"
#include "support/hex.h"
#include "support/log.h"

namespace velto::crypto {
namespace {

constexpr mode_t kAttachmentMode = 0644;

using keyfile::Fd;
using keyfile::osError;

// Key bytes that are wiped when they go out of scope.
template <std::size_t N>
struct SecretBytes {
  // Zero-initialised, so an unfilled key never holds old stack bytes. The destructor wipes with
  // OPENSSL_cleanse, which is not removed as a dead store the way a plain memset can be.
  std::uint8_t data[N] = {};
  ~SecretBytes() { OPENSSL_cleanse(data, N); }
};

// _Exit skips atexit handlers and static destructors and ends every thread at once.
[[noreturn]] void endProcess() {
  // The log lines are already flushed; other threads must not run on with a broken source.
  std::_Exit(1);
}

// Folder used for the temporary file: "a.txt" gives ".", "/a.txt" gives "/", and "x/y/a.txt" gives
// "x/y".
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Last path component; a path ending in "/" yields an empty name.
std::string nameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file being written beside its final path, removed unless committed.
class PendingFile {
 public:
  // Creates a new hidden file in the target's folder; `mode` goes through the umask as for
  // any new file.
  static Result<PendingFile> create(const std::string& target, mode_t mode) {
    // Shared by all calls and threads. Together with the process id it keeps names distinct, e.g.
    // pid 4123 and count 7 give ".a.pdf.enc.4123-7.part".
    static std::atomic<unsigned> counter{0};
    const std::string folder = folderOf(target);
    std::string name = nameOf(target);
    // O_EXCL makes open fail with EEXIST when a file already holds the name. Only that error
    // retries, up to 100 times, each time with the next counter value; any other error returns at
    // once.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string unique =
          std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
      std::string tempName = "." + name + "." + unique + ".part";
      // A long target name could push the temporary name past NAME_MAX, so a fixed short prefix
      // replaces it; the pid and counter still keep it unique.
      if (tempName.size() > NAME_MAX) tempName = ".velto." + unique + ".part";
      const std::string path = folder + "/" + tempName;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) return PendingFile(Fd(fd), path, target);
      if (errno != EEXIST) return Error{osError("open", target)};
    }
    return Error{"open " + target + ": cannot find a free temporary name"};
  }

  // The moved-from object is marked committed so its destructor neither closes nor unlinks the
  // file the new owner now holds.
  PendingFile(PendingFile&& other) noexcept
      : fd_(std::move(other.fd_)),
        path_(std::move(other.path_)),
        target_(other.target_),
        committed_(other.committed_) {
    other.committed_ = true;
  }
  PendingFile& operator=(PendingFile&&) = delete;
  // Every early return before commit ends here, so a failed write or rename leaves no .part file
  // behind.
  ~PendingFile() {
    if (!committed_) {
      fd_.close();
      ::unlink(path_.c_str());
    }
  }

  Status write(const std::uint8_t* bytes, std::size_t size) {
    if (!keyfile::writeAll(fd_.get(), bytes, size)) return Error{osError("write", target_)};
    return {};
  }

  // Closes the file and moves it onto the target, replacing any file there.
  Status commit() {
    // Closing before the rename reports late write errors before the file appears under the target
    // name.
    if (!fd_.close()) return Error{osError("close", target_)};
    // Both files sit in the same folder, so rename swaps the target in one step: readers see
    // either the old file or the complete new one.
    if (::rename(path_.c_str(), target_.c_str()) != 0) return Error{osError("rename", target_)};
    committed_ = true;
    return {};
  }

 private:
  PendingFile(Fd fd, std::string path, std::string target)
      : fd_(std::move(fd)), path_(std::move(path)), target_(std::move(target)) {}

  Fd fd_;
  std::string path_;
  std::string target_;
  bool committed_ = false;
};

// Reads exactly `size` bytes unless the file ends first; the count read, or nothing on error.
Result<std::size_t> readUpTo(int fd, std::uint8_t* into, std::size_t size,
                             const std::string& path) {
  // Loops because read may return fewer bytes than asked for. EINTR retries, and 0 means end of
  // file, which stops the loop with a short count.
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, into + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{osError("read", path)};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Any short count is an error here, e.g. reading 5 of the 12 nonce bytes.
Status readExactly(int fd, std::uint8_t* into, std::size_t size, const std::string& path) {
  auto got = readUpTo(fd, into, size, path);
  if (!got) return got.error();
  if (got.value() != size) return Error{"read " + path + ": unexpected end of file"};
  return {};
}

// Picks the AES-GCM variant from the key length in bytes. Any other length yields null, which
// DecryptFile rejects before it reads any file content.
const EVP_CIPHER* gcmFor(std::size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

// The plain file's path: the encrypted one without the last extension of its file name.
std::optional<std::string> withoutExtension(const std::string& path) {
  // "dir/a.pdf.enc" gives "dir/a.pdf". "dir/.enc" gives nothing, and so does "dir.v2/file",
  // because its last dot lies before the name starts.
  const auto slash = path.rfind('/');
  const auto nameStart = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = path.rfind('.');
  // No "." in the name, or nothing before it (".enc"): there is no name to write to.
  if (dot == std::string::npos || dot <= nameStart) return std::nullopt;
  return path.substr(0, dot);
}

}  // namespace

// Uses OpenSSL's generator for secret values; any result other than 1 counts as failure.
bool systemRandom(std::uint8_t* bytes, std::size_t size) {
  return RAND_priv_bytes(bytes, static_cast<int>(size)) == 1;
}

Result<std::vector<std::string>> EncryptFile(const std::string& plainPath, RandomSource random) {
  // Both helpers log the error under a read or write label and return it unchanged.
  auto readFailed = [](const Error& error) -> Result<std::vector<std::string>> {
    log::out("read file err: " + error.text);
    return error;
  };
  auto writeFailed = [](const Error& error) -> Result<std::vector<std::string>> {
    log::out("write file err: " + error.text);
    return error;
  };

  Fd plain(::open(plainPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (plain.get() < 0) return readFailed(Error{osError("open", plainPath)});

  // Held in SecretBytes so the raw key is wiped on every return path; only its hex text is
  // returned.
  SecretBytes<kFileKeySize> key;
  if (!random(key.data, kFileKeySize)) {
    log::line("EncryptFile key err: the random source failed");
    endProcess();
  }
  std::string keyHex = hex::encode(key.data, kFileKeySize);

  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The cipher is set first, without key or nonce, so the IV length can be set to 12 before the
  // nonce is loaded.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1) {
    const Error error{ossl::takeError("cannot set up AES")};
    log::out("cipher err: " + error.text);
    return error;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1) {
    const Error error{ossl::takeError("cannot set up GCM")};
    log::out("cipher GCM err: " + error.text);
    return error;
  }
  std::uint8_t nonce[kNonceSize];
  if (!random(nonce, kNonceSize)) {
    log::line("nonce  err: the random source failed");
    endProcess();
  }
  // This second init keeps the cipher and IV length set above and loads the key and nonce.
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data, nonce) != 1) {
    const Error error{ossl::takeError("cannot set up GCM")};
    log::out("cipher GCM err: " + error.text);
    return error;
  }

  const std::string encryptedPath = plainPath + ".enc";
  // The output is created only after key, nonce and cipher are ready, so a setup failure leaves
  // nothing on disk.
  auto output = PendingFile::create(encryptedPath, kAttachmentMode);
  if (!output) return writeFailed(output.error());
  PendingFile& out = output.value();
  // The nonce goes first, at offset 0, where DecryptFile reads it back.
  if (Status written = out.write(nonce, kNonceSize); !written) return writeFailed(written.error());

  // GCM is a stream mode: each chunk is encrypted in place, one buffer for the whole file.
  auto buffer = std::make_unique<std::uint8_t[]>(kChunkSize);
  // A 2.5 MiB file reads 1 MiB, 1 MiB, then 0.5 MiB, and that short read ends the loop without
  // another read. An exact multiple of the chunk size ends on a read of 0. An empty file yields
  // just nonce and tag, 28 bytes.
  for (;;) {
    auto got = readUpTo(plain.get(), buffer.get(), kChunkSize, plainPath);
    if (!got) return readFailed(got.error());
    if (got.value() == 0) break;
    int sealedSize = 0;
    // In place works because GCM output for a chunk is the same length as its input.
    if (EVP_EncryptUpdate(ctx.get(), buffer.get(), &sealedSize, buffer.get(),
                          static_cast<int>(got.value())) != 1) {
      const Error error{"encryption failed: " + ossl::takeError("unknown error")};
      log::out("cipher err: " + error.text);
      return error;
    }
    if (Status written = out.write(buffer.get(), static_cast<std::size_t>(sealedSize)); !written) {
      return writeFailed(written.error());
    }
    if (got.value() < kChunkSize) break;
  }
  int finalSize = 0;
  std::uint8_t tag[kTagSize];
  // Passed to the final call only because the interface takes an output buffer.
  std::uint8_t rest[kTagSize];  // GCM's final step produces no bytes
  // The tag exists only after the final call, so it is fetched after it.
  if (EVP_EncryptFinal_ex(ctx.get(), rest, &finalSize) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    const Error error{"encryption failed: " + ossl::takeError("unknown error")};
    log::out("cipher err: " + error.text);
    return error;
  }
  // The tag goes last, making 12 + N + 16 bytes in all; only then is the file renamed into place.
  if (Status written = out.write(tag, kTagSize); !written) return writeFailed(written.error());
  if (Status committed = out.commit(); !committed) return writeFailed(committed.error());

  log::line("EncryptFile " + encryptedPath);
  // Two elements: the encrypted path first, then the key as hex.
  return std::vector<std::string>{encryptedPath, std::move(keyHex)};
}

Result<std::string> DecryptFile(const std::string& encryptedPath, const std::string& keyHex,
                                DownloadedFiles& downloaded) {
  Fd input(::open(encryptedPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) return Error{osError("open", encryptedPath)};
  struct stat info {};
  if (::fstat(input.get(), &info) != 0) return Error{osError("stat", encryptedPath)};
  // A folder can be opened read-only, so it is rejected here with the same error a read would
  // give.
  if (S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    return Error{osError("read", encryptedPath)};
  }

  // Decoding stops at the first non-hex pair, so the length checked next is whatever prefix
  // decoded; for example, 32 hex digits give 16 bytes and AES-128.
  std::vector<std::uint8_t> key = hex::decodePrefix(keyHex);
  // Wipes the decoded key on every return path, including the error returns below.
  struct Wipe {
    std::vector<std::uint8_t>& bytes;
    ~Wipe() {
      if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
  } wipeKey{key};
  const EVP_CIPHER* cipher = gcmFor(key.size());
  if (!cipher) {
    return Error{"DecryptFile cipher err: invalid AES key size " + std::to_string(key.size())};
  }
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1) {
    return Error{"DecryptFile cipher GCM err: " + ossl::takeError("cannot set up GCM")};
  }

  // The fstat size fixes the body length: size minus the 12-byte nonce and the 16-byte tag. For
  // example, 1028 bytes give 1000 bytes of ciphertext.
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Under 12 bytes reports invalid data. Files of 12 to 27 bytes get as far as reading the nonce
  // and then report the same authentication failure as a bad tag.
  if (size < kNonceSize) return Error{"invalid data"};
  const Error authenticationFailed{
      "DecryptFile decrypt file err: cipher: message authentication failed"};

  std::uint8_t nonce[kNonceSize];
  if (Status read = readExactly(input.get(), nonce, kNonceSize, encryptedPath); !read) {
    return read.error();
  }
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
    return Error{"DecryptFile cipher GCM err: " + ossl::takeError("cannot set up GCM")};
  }
  if (size < kNonceSize + kTagSize) return authenticationFailed;

  // Without a name to write to, the content is still checked (a bad tag is reported first)
  // but nothing is written.
  const std::optional<std::string> plainPath = withoutExtension(encryptedPath);
  // Created before decrypting so plaintext can be streamed out. It stays hidden until the tag
  // verifies, and its destructor removes it on any failure.
  std::optional<PendingFile> output;
  if (plainPath) {
    auto created = PendingFile::create(*plainPath, kAttachmentMode);
    if (!created) return Error{"DecryptFile write file err: " + created.error().text};
    output.emplace(std::move(created).value());
  }

  auto buffer = std::make_unique<std::uint8_t[]>(kChunkSize);
  // The buffer holds plaintext after each update, so it is wiped when the function returns.
  struct WipeBuffer {
    std::uint8_t* bytes;
    ~WipeBuffer() { OPENSSL_cleanse(bytes, kChunkSize); }
  } wipeBuffer{buffer.get()};
  // Reads exactly the ciphertext length and leaves the last 16 bytes for the tag. readExactly
  // turns a file that shrank since the fstat into an error.
  for (std::uint64_t left = size - kNonceSize - kTagSize; left > 0;) {
    const std::size_t chunk = left < kChunkSize ? static_cast<std::size_t>(left) : kChunkSize;
    if (Status read = readExactly(input.get(), buffer.get(), chunk, encryptedPath); !read) {
      return read.error();
    }
    int openedSize = 0;
    if (EVP_DecryptUpdate(ctx.get(), buffer.get(), &openedSize, buffer.get(),
                          static_cast<int>(chunk)) != 1) {
      // The OpenSSL error text is taken and dropped; only the single authentication message is
      // returned.
      ossl::takeError("");
      return authenticationFailed;
    }
    if (output) {
      if (Status written = output->write(buffer.get(), static_cast<std::size_t>(openedSize));
          !written) {
        return Error{"DecryptFile write file err: " + written.error().text};
      }
    }
    left -= chunk;
  }
  std::uint8_t tag[kTagSize];
  if (Status read = readExactly(input.get(), tag, kTagSize, encryptedPath); !read) {
    return read.error();
  }
  int finalSize = 0;
  std::uint8_t rest[kTagSize];  // GCM's final step produces no bytes
  // The expected tag must be set before the final call, which compares it and fails on any
  // mismatch.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), rest, &finalSize) != 1) {
    ossl::takeError("");
    return authenticationFailed;
  }

  // Reached only after the tag verified, so a tampered file without an extension still reports the
  // authentication failure first.
  if (!plainPath) {
    return Error{"DecryptFile: the file name \"" + nameOf(encryptedPath) +
                 "\" has no extension to remove, so the decrypted file has no name"};
  }
  if (Status committed = output->commit(); !committed) {
    return Error{"DecryptFile write file err: " + committed.error().text};
  }
  downloaded.add(*plainPath);
  return *plainPath;
}

Result<std::string> WriteRawBytesToFile(const std::string& base64Text, const std::string& tempDir) {
  auto bytes = base64::decode(base64Text);
  if (!bytes) return Error{"WriteRawBytesToFile: the recording is not valid standard Base64"};

  std::string pattern = tempDir;
  // Ensures one separator: "/tmp" and "/tmp/" both give "/tmp/XXXXXX.webm", and an empty tempDir
  // gives "/XXXXXX.webm".
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  pattern += "XXXXXX.webm";
  // mkostemps rewrites the template in place, so it needs a writable copy ending in a null byte.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemps puts six random characters in place of the X's and creates the file, with mode
  // 0600, under a name no other file has.
  Fd file(::mkostemps(name.data(), 5, O_CLOEXEC));
  const std::string path(name.data());
  if (file.get() < 0) return Error{osError("open", pattern)};
  // A failed write or close unlinks the partial file before returning.
  if (!keyfile::writeAll(file.get(), bytes.value().data(), bytes.value().size()) || !file.close()) {
    Error error{osError("write", path)};
    ::unlink(path.c_str());
    return error;
  }
  log::line("raw data saved to: " + path);
  return path;
}

}  // namespace velto::crypto
