// Attachment encryption over real files, with Node's crypto as the referee for the format.

#include "crypto/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "support/base64.h"
#include "support/temp_dir.h"
#include "unit/keys/referee.h"

namespace velto::crypto {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLogs;
using testing::modeOf;
using testing::quote;
using testing::Umask;

// Node seals a file in the attachment layout: nonce, ciphertext, tag. Arguments: key in hex,
// input path, output path. The AES variant follows the key's length.
constexpr const char* kNodeSeal =
    "const c = require(\"crypto\"), fs = require(\"fs\");"
    "const [k, i, o] = process.argv.slice(1); const key = Buffer.from(k, \"hex\");"
    "const nonce = c.randomBytes(12);"
    "const s = c.createCipheriv(\"aes-\" + key.length * 8 + \"-gcm\", key, nonce);"
    "const body = Buffer.concat([s.update(fs.readFileSync(i)), s.final()]);"
    "fs.writeFileSync(o, Buffer.concat([nonce, body, s.getAuthTag()]));";

// Node opens a file of that layout, or exits non-zero when the tag does not verify.
constexpr const char* kNodeOpen =
    "const c = require(\"crypto\"), fs = require(\"fs\");"
    "const [k, i, o] = process.argv.slice(1); const key = Buffer.from(k, \"hex\");"
    "const d = fs.readFileSync(i);"
    "const s = c.createDecipheriv(\"aes-\" + key.length * 8 + \"-gcm\", key, d.subarray(0, 12));"
    "s.setAuthTag(d.subarray(d.length - 16));"
    "fs.writeFileSync(o, Buffer.concat([s.update(d.subarray(12, d.length - 16)), s.final()]));";

// Builds the shell command for a referee script. With node -e there is no script path in argv,
// which is why the scripts read their arguments from argv.slice(1). The key is left unquoted
// because it is plain hex.
std::string node(const char* script, const std::string& key, const std::string& in,
                 const std::string& out) {
  return "node -e " + quote(script) + " " + key + " " + quote(in) + " " + quote(out);
}

// Makes reproducible pseudo-random content. A linear congruential step updates the state and the
// top byte of each state becomes the next byte. The same size and seed always give the same bytes,
// so later checks can rebuild the expected plaintext, as with content(100).
std::string content(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Lists one folder level only. It lets tests prove that no temporary or partial output file was
// left behind.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class FileCryptoTest : public ::testing::Test {
 protected:
  // Every file of a test lives in the fixture's temporary folder.
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }

  // Encrypts a new plain file and returns {encrypted path, key}.
  std::vector<std::string> encrypted(const std::string& name, const std::string& bytes) {
    testing::writeFile(path(name), bytes);
    // Swallows EncryptFile's log line so only the tests that check logging see it.
    CapturedLogs quiet;
    auto result = EncryptFile(path(name));
    EXPECT_TRUE(result.isOk()) << result.error().text;
    // On failure two empty strings are returned, so callers indexing [0] and [1] stay in range
    // while the EXPECT records the failure.
    return result.isOk() ? result.value() : std::vector<std::string>{"", ""};
  }

  testing::TempDir dir;
  // DecryptFile appends each path it writes successfully, and the tests read this list back in
  // order.
  DownloadedFiles downloaded;
};

TEST_F(FileCryptoTest, ThousandBytesRoundTripInTheAttachmentLayout) {
  // With a zero umask, the mode checked below is the one EncryptFile and DecryptFile ask for,
  // unmasked.
  Umask mask(0);
  const std::string plain = content(1000);
  testing::writeFile(path("notes.txt"), plain);
  CapturedLogs logs;
  auto first = EncryptFile(path("notes.txt"));
  ASSERT_TRUE(first.isOk()) << first.error().text;
  ASSERT_EQ(first.value().size(), 2u);
  EXPECT_EQ(first.value()[0], path("notes.txt.enc"));
  // 32 hex digits are a 16-byte key.
  EXPECT_TRUE(std::regex_match(first.value()[1], std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(logs.errLines(), std::vector<std::string>{"EncryptFile " + path("notes.txt.enc")});
  // The log line names the output path only, and the key must not appear anywhere in stderr.
  EXPECT_EQ(logs.err().find(first.value()[1]), std::string::npos) << "the key reached the log";
  EXPECT_EQ(modeOf(path("notes.txt.enc")), 0644u);
  const std::string sealed = testing::readFile(path("notes.txt.enc"));
  // 1028 = 12 bytes of nonce + 1000 bytes of ciphertext (GCM adds no padding) + a 16-byte tag.
  EXPECT_EQ(sealed.size(), 1028u);

  // A second run draws a new key and a new nonce.
  auto second = EncryptFile(path("notes.txt"));
  ASSERT_TRUE(second.isOk());
  EXPECT_NE(second.value()[1], first.value()[1]);
  const std::string resealed = testing::readFile(path("notes.txt.enc"));
  // The first 12 bytes are the nonce, so a fresh nonce changes them.
  EXPECT_NE(resealed.substr(0, 12), sealed.substr(0, 12));

  // The plaintext is removed so that decryption has to recreate notes.txt from the name of the
  // encrypted file.
  fs::remove(path("notes.txt"));
  auto decrypted = DecryptFile(path("notes.txt.enc"), second.value()[1], downloaded);
  ASSERT_TRUE(decrypted.isOk()) << decrypted.error().text;
  EXPECT_EQ(decrypted.value(), path("notes.txt"));
  EXPECT_EQ(testing::readFile(path("notes.txt")), plain);
  EXPECT_EQ(modeOf(path("notes.txt")), 0644u);
  EXPECT_EQ(downloaded.paths(), std::vector<std::string>{path("notes.txt")});
  // Only the two real files remain, so no temporary file survives either step.
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"notes.txt", "notes.txt.enc"}));
}

TEST_F(FileCryptoTest, EmptyFileGivesTheTwentyEightByteMinimum) {
  auto result = encrypted("empty", "");
  // With no plaintext the file holds just the 12-byte nonce and the 16-byte tag.
  EXPECT_EQ(fs::file_size(result[0]), 28u);
  fs::remove(path("empty"));
  auto decrypted = DecryptFile(result[0], result[1], downloaded);
  ASSERT_TRUE(decrypted.isOk()) << decrypted.error().text;
  EXPECT_EQ(testing::readFile(path("empty")), "");
}

TEST_F(FileCryptoTest, NodeOpensWhatEncryptFileWrites) {
  VELTO_REQUIRE_TOOL("node");
  // Sizes around the streaming chunk, so the chunk boundaries are crossed in every way.
  for (std::size_t size :
       {std::size_t{1}, kChunkSize - 1, kChunkSize, kChunkSize + 1, 3 * kChunkSize + 12345}) {
    // Seeding with the size gives each length different content.
    const std::string plain = content(size, static_cast<unsigned>(size));
    auto result = encrypted("picture.png", plain);
    // Node exits non-zero unless the tag verifies, so this also proves that the tag is placed and
    // computed as Node expects.
    VELTO_REFEREE(node(kNodeOpen, result[1], result[0], path("opened")));
    EXPECT_EQ(testing::readFile(path("opened")), plain) << size;
  }
}

TEST_F(FileCryptoTest, DecryptsWhatNodeSealsForEveryAesKeySize) {
  VELTO_REQUIRE_TOOL("node");
  const std::string plain = content(2 * kChunkSize + 7);
  testing::writeFile(path("source"), plain);
  // 16, 24 and 32-byte keys make Node pick AES-128, AES-192 and AES-256 from the key length, and
  // DecryptFile has to follow the same rule.
  for (std::size_t keySize : {16u, 24u, 32u}) {
    const std::string key =
        testing::run("openssl rand -hex " + std::to_string(keySize)).output.substr(0, 2 * keySize);
    ASSERT_EQ(key.size(), 2 * keySize);
    VELTO_REFEREE(node(kNodeSeal, key, path("source"), path("voice.webm.enc")));
    auto decrypted = DecryptFile(path("voice.webm.enc"), key, downloaded);
    ASSERT_TRUE(decrypted.isOk()) << keySize << ": " << decrypted.error().text;
    EXPECT_EQ(testing::readFile(path("voice.webm")), plain) << keySize;
    // The key is read up to the first pair that is not hexadecimal.
    fs::remove(path("voice.webm"));
    // Parsing stops at the "zz" pair, so the trailing "00" never counts and the key keeps its
    // length.
    ASSERT_TRUE(DecryptFile(path("voice.webm.enc"), key + "zz00", downloaded).isOk()) << keySize;
    EXPECT_EQ(testing::readFile(path("voice.webm")), plain) << keySize;
  }
}

TEST_F(FileCryptoTest, FailedDecryptionWritesAndQueuesNothing) {
  auto sealed = encrypted("photo.jpg", content(5000));
  const std::string key = sealed[1];
  const std::string bytes = testing::readFile(sealed[0]);
  fs::remove(path("photo.jpg"));
  std::string otherKey = key;
  // Changes exactly one hex digit, which alters one key byte.
  otherKey[7] = otherKey[7] == '0' ? '1' : '0';
  auto damaged = [&bytes](std::size_t at) {
    std::string copy = bytes;
    // Flipping the top bit of one byte is enough to break authentication wherever it lands.
    copy[at] = static_cast<char>(copy[at] ^ 0x80);
    return copy;
  };
  const std::string authentication =
      "DecryptFile decrypt file err: cipher: message authentication failed";
  struct Case {
    const char* name;
    std::string file;  // content of photo.jpg.enc
    std::string key;
    std::string error;
  } cases[] = {
      {"key differs in one digit", bytes, otherKey, authentication},
      {"damaged nonce", damaged(3), key, authentication},
      {"damaged ciphertext", damaged(2500), key, authentication},
      {"damaged tag", damaged(bytes.size() - 1), key, authentication},
      {"tag cut off", bytes.substr(0, bytes.size() - 16), key, authentication},
      {"11 bytes", bytes.substr(0, 11), key, "invalid data"},
      {"empty", "", key, "invalid data"},
      {"12 bytes", bytes.substr(0, 12), key, authentication},
      {"27 bytes", bytes.substr(0, 27), key, authentication},
      {"key of 30 digits", bytes, key.substr(0, 30),
       "DecryptFile cipher err: invalid AES key size 15"},
      {"key with a bad pair inside", bytes, key.substr(0, 20) + "g0" + key.substr(22),
       "DecryptFile cipher err: invalid AES key size 10"},
      {"empty key", bytes, "", "DecryptFile cipher err: invalid AES key size 0"},
  };
  for (const Case& c : cases) {
    testing::writeFile(path("photo.jpg.enc"), c.file);
    auto decrypted = DecryptFile(path("photo.jpg.enc"), c.key, downloaded);
    ASSERT_FALSE(decrypted.isOk()) << c.name;
    EXPECT_EQ(decrypted.error().text, c.error) << c.name;
    // After every failure the folder holds only the input, so no partial or empty photo.jpg is
    // created.
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"photo.jpg.enc"}) << c.name;
  }
  // Failed decryptions are never added to the downloaded list.
  EXPECT_TRUE(downloaded.paths().empty());
}

TEST_F(FileCryptoTest, AFailedDecryptionLeavesAnOlderFileOfTheSameNameAlone) {
  auto sealed = encrypted("report.pdf", content(100));
  testing::writeFile(path("report.pdf"), "an older file");
  std::string wrong = sealed[1];
  // A one-digit change gives a key of the same size that fails authentication.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(DecryptFile(sealed[0], wrong, downloaded).isOk());
  // A failed decryption leaves an existing file of the target name untouched.
  EXPECT_EQ(testing::readFile(path("report.pdf")), "an older file");
  // A successful one replaces it completely, however long it was.
  testing::writeFile(path("report.pdf"), content(10000, 9));
  ASSERT_TRUE(DecryptFile(sealed[0], sealed[1], downloaded).isOk());
  // The old file of 10000 bytes is fully replaced by the 100 decrypted bytes, with no old tail
  // kept.
  EXPECT_EQ(testing::readFile(path("report.pdf")), content(100));
}

TEST_F(FileCryptoTest, OutputDropsTheLastExtensionOfTheFileNameOnly) {
  // The dot in this folder's name must not be taken as an extension of a file inside it.
  fs::create_directories(dir.path() / "dir.v2");
  struct Case {
    const char* encrypted;
    const char* plain;  // nullptr: refused
  } cases[] = {
      {"photo.jpg.enc", "photo.jpg"},
      {"archive.tar.gz.enc", "archive.tar.gz"},
      {"voice.enc", "voice"},
      {"noextension", nullptr},
      {".enc", nullptr},
      {"dir.v2/noextension", nullptr},
  };
  for (const Case& c : cases) {
    auto sealed = encrypted("source", content(10));
    // One sealed file is renamed to each case's name, so only the name differs between cases.
    fs::rename(sealed[0], path(c.encrypted));
    // A snapshot of the subfolder lets the refusal case prove that nothing was written there.
    const auto before = namesIn(dir.path() / "dir.v2");
    auto decrypted = DecryptFile(path(c.encrypted), sealed[1], downloaded);
    if (c.plain) {
      ASSERT_TRUE(decrypted.isOk()) << c.encrypted << ": " << decrypted.error().text;
      EXPECT_EQ(decrypted.value(), path(c.plain));
      EXPECT_EQ(testing::readFile(path(c.plain)), content(10));
    } else {
      ASSERT_FALSE(decrypted.isOk()) << c.encrypted;
      const std::string name = fs::path(c.encrypted).filename().string();
      // The error names just the file name, not the folder part.
      EXPECT_EQ(decrypted.error().text, "DecryptFile: the file name \"" + name +
                                            "\" has no extension to remove, so the decrypted "
                                            "file has no name");
      EXPECT_EQ(namesIn(dir.path() / "dir.v2"), before) << c.encrypted;
    }
    // The encrypted file is removed, but decrypted outputs stay and are still listed in
    // downloaded.
    fs::remove(path(c.encrypted));
  }
  // Only the three successful cases are recorded, in the order they ran.
  EXPECT_EQ(downloaded.paths(),
            (std::vector<std::string>{path("photo.jpg"), path("archive.tar.gz"), path("voice")}));
}

TEST_F(FileCryptoTest, MissingEncryptedFileIsTheSystemsError) {
  auto decrypted = DecryptFile(path("gone.enc"), std::string(32, 'a'), downloaded);
  ASSERT_FALSE(decrypted.isOk());
  // The text follows the "open <path>: <system message>" form.
  EXPECT_EQ(decrypted.error().text, "open " + path("gone.enc") + ": No such file or directory");
}

TEST_F(FileCryptoTest, EncryptFileReportsReadAndWriteFailures) {
  {
    CapturedLogs logs;
    auto result = EncryptFile(path("missing.txt"));
    ASSERT_FALSE(result.isOk());
    const std::string error = "open " + path("missing.txt") + ": No such file or directory";
    EXPECT_EQ(result.error().text, error);
    // Read failures go to stdout with a "read file err: " prefix in front of the returned error
    // text.
    EXPECT_EQ(logs.out(), "read file err: " + error + "\n");
  }
  {
    fs::create_directory(path("folder"));
    CapturedLogs logs;
    auto result = EncryptFile(path("folder"));
    ASSERT_FALSE(result.isOk());
    // A folder can be opened, so the failure comes from the read and carries the "read" prefix.
    EXPECT_EQ(result.error().text, "read " + path("folder") + ": Is a directory");
    EXPECT_EQ(logs.out(), "read file err: " + result.error().text + "\n");
  }
  // The target name is taken by a folder: the write fails and no temporary file stays.
  testing::writeFile(path("plain"), content(200000));
  fs::create_directory(path("plain.enc"));
  testing::writeFile(path("plain.enc/inside"), "x");
  CapturedLogs logs;
  auto result = EncryptFile(path("plain"));
  ASSERT_FALSE(result.isOk());
  // Only the prefix is checked, because the system message that follows can vary.
  EXPECT_EQ(result.error().text.rfind("rename " + path("plain.enc") + ": ", 0), 0u)
      << result.error().text;
  EXPECT_EQ(logs.out(), "write file err: " + result.error().text + "\n");
  // Only the three entries remain, so the temporary output was removed after the failed rename.
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"folder", "plain", "plain.enc"}));
}

// A random source reports failure by returning false.
bool failingSource(std::uint8_t*, std::size_t) { return false; }

// The counter is global because the function is passed as a plain function pointer. It is reset
// inside the death-test statement so that the child starts at zero.
int sourceCalls = 0;
bool failingSecondCall(std::uint8_t* bytes, std::size_t size) {
  // The first call, which draws the key, succeeds. The second call, which draws the nonce, fails:
  // at that point 2 < 2 is false and systemRandom is not called.
  return ++sourceCalls < 2 && systemRandom(bytes, size);
}

// The forked child writes into this fixture's folder, so the check after it sees its files.
TEST_F(FileCryptoTest, ABrokenRandomSourceEndsTheProcessWithoutWriting) {
  testing::writeFile(path("clip.mp4"), content(100));
  // A failing random source ends the process with exit code 1, and the message is matched against
  // stderr.
  EXPECT_EXIT(EncryptFile(path("clip.mp4"), failingSource), ::testing::ExitedWithCode(1),
              "EncryptFile key err: the random source failed");
  EXPECT_EXIT(
      {
        sourceCalls = 0;
        EncryptFile(path("clip.mp4"), failingSecondCall);
      },
      ::testing::ExitedWithCode(1), "nonce  err: the random source failed");
  // The child would write into this same folder, so seeing only clip.mp4 proves no output was made
  // before the exit.
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"clip.mp4"});
}

TEST_F(FileCryptoTest, RecordingBecomesANewWebmFileInTheTemporaryFolder) {
  Umask mask(0);
  const std::string bytes = content(3000);
  CapturedLogs logs;
  auto first = WriteRawBytesToFile(base64::encode(bytes), dir.str());
  // The trailing slash shows that a folder given with or without one works the same.
  auto second = WriteRawBytesToFile(base64::encode(std::string("x")), dir.str() + "/");
  ASSERT_TRUE(first.isOk() && second.isOk());
  EXPECT_NE(first.value(), second.value());
  const std::string name = fs::path(first.value()).filename().string();
  // Each recording gets a random six-character alphanumeric name with a .webm suffix inside the
  // given folder.
  EXPECT_TRUE(std::regex_match(name, std::regex("[A-Za-z0-9]{6}\\.webm"))) << name;
  EXPECT_EQ(fs::path(first.value()).parent_path(), dir.path());
  EXPECT_EQ(testing::readFile(first.value()), bytes);
  EXPECT_EQ(testing::readFile(second.value()), "x");
  // The recording is made owner-only, unlike the 0644 files from the encryption functions.
  EXPECT_EQ(modeOf(first.value()), 0600u);
  const std::vector<std::string> expected = {"raw data saved to: " + first.value(),
                                             "raw data saved to: " + second.value()};
  EXPECT_EQ(logs.errLines(), expected);
}

TEST_F(FileCryptoTest, RecordingThatIsNotBase64IsRefusedAndNothingIsWritten) {
  // The refused forms are these. "abc" is not a multiple of four long. "ab=c" has padding in the
  // middle. The third and fourth strings contain whitespace. "****" holds characters outside the
  // alphabet. The last one has data after padding.
  for (const char* text : {"abc", "ab=c", "YWJj\n", "YW Jj", "****", "YQ==YQ=="}) {
    auto written = WriteRawBytesToFile(text, dir.str());
    ASSERT_FALSE(written.isOk()) << text;
    EXPECT_EQ(written.error().text,
              "WriteRawBytesToFile: the recording is not valid standard Base64");
  }
  // Refusal happens before any file is created.
  EXPECT_TRUE(namesIn(dir.path()).empty());
  auto missingFolder = WriteRawBytesToFile("YWJj", dir.str() + "/missing");
  ASSERT_FALSE(missingFolder.isOk());
  // Valid Base64 into a missing folder fails when the file is opened, and the error starts with
  // the folder path it tried.
  EXPECT_EQ(missingFolder.error().text.rfind("open " + dir.str() + "/missing/", 0), 0u);
}

}  // namespace
}  // namespace velto::crypto
