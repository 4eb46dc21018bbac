#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "loopback_server.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "transfer/content_type.h"
#include "transfer/multipart.h"
#include "transfer/transfer.h"

namespace velto::transfer {
namespace {

using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kServerHost = "https://chat.example.org";
constexpr const char* kToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";

const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
    "\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63"
    "\xf8\xcf\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae"
    "\x42\x60\x82",
    69);
const std::string kJpeg(
    "\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xd9", 22);
const std::string kPdf = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n";
const std::string kGif("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);

// Bytes that look like ciphertext and hold what a careless multipart writer trips over: line
// breaks, a "--" run, NUL bytes and every byte value.
std::string awkwardBytes(size_t size, unsigned seed) {
  static const char kStart[] = "\r\n--\r\n\0--boundary\r\n\r\n";
  std::string bytes(kStart, sizeof kStart - 1);
  while (bytes.size() < size) bytes.push_back(static_cast<char>((bytes.size() * seed + 7) & 0xff));
  bytes.resize(size);
  return bytes;
}

std::string okAnswer() {
  return R"({"url":"https://chat.example.org/files/srv-1.enc","filename":"srv-1.enc",)"
         R"("mimeType":"text/x-server-guess","ext":".guess"})";
}

class UploadTest : public ::testing::Test {
 protected:
  Transfer transferTo(std::uint16_t port) {
    Options options;
    options.relay = {"127.0.0.1", port};
    options.downloadsDir = (dir.path() / "downloads").string();
    options.serverHost = [] { return std::string(kServerHost); };
    return Transfer(options, queue);
  }

  std::string file(const std::string& name, const std::string& bytes) {
    auto path = dir.path() / name;
    writeFile(path, bytes);
    return path.string();
  }

  static std::string boundaryOf(const RecordedRequest& request) {
    const std::string prefix = "multipart/form-data; boundary=";
    std::string type = request.header("Content-Type");
    EXPECT_EQ(type.rfind(prefix, 0), 0u) << type;
    return type.substr(prefix.size());
  }

  TempDir dir;
  DownloadedFiles queue;
};

TEST_F(UploadTest, SendsTheMultipartBodyInItsOrderWithTheHeaders) {
  LoopbackServer server([](const RecordedRequest&, Reply& reply) { reply.send(200, okAnswer()); });
  const std::string plain = file("photo.png", kPng);
  const std::string first = awkwardBytes(70000, 13);
  const std::string second = awkwardBytes(1000, 29);
  const std::string firstPath = file("photo.png.enc", first);
  const std::string secondPath = file("notes.txt.enc", second);

  auto result = transferTo(server.port()).UploadFiles(plain, {firstPath, secondPath}, 10, kToken);
  ASSERT_TRUE(result) << result.error().text;

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/auth/upload");
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  EXPECT_EQ(request.headerCount("Transfer-Encoding"), 0u);

  const std::string boundary = boundaryOf(request);
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string expected =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"deleteAfterTtl\"\r\n\r\n10\r\n" + "--" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.png.enc\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      first + "\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt.enc\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      second + "\r\n--" + boundary + "--\r\n";
  EXPECT_TRUE(request.body == expected)
      << "body differs; sizes " << request.body.size() << " vs " << expected.size();

  // The server's own guesses give way to what the plain file holds.
  const UploadedFile& uploaded = result.value();
  EXPECT_EQ(uploaded.Url, "https://chat.example.org/files/srv-1.enc");
  EXPECT_EQ(uploaded.Filename, "srv-1.enc");
  EXPECT_EQ(uploaded.MimeType, "image/png");
  EXPECT_EQ(uploaded.Ext, ".png");
  EXPECT_EQ(bridge::Codec<UploadedFile>::encode(uploaded).dump(),
            R"({"url":"https://chat.example.org/files/srv-1.enc","filename":"srv-1.enc",)"
            R"("mimeType":"image/png","ext":".png"})");
}

TEST_F(UploadTest, LifetimeFieldIsDecimalOrEmptyForZeroAndTheBoundaryIsFreshEachTime) {
  LoopbackServer server([](const RecordedRequest&, Reply& reply) { reply.send(200, okAnswer()); });
  const std::string plain = file("a.txt", "hello\n");
  const std::string encrypted = file("a.txt.enc", awkwardBytes(64, 3));
  struct Case {
    std::uint64_t ttl;
    std::string value;
  };
  const std::vector<Case> cases = {{10, "10"}, {0, ""}, {1, "1"}, {180, "180"}, {525600, "525600"}};
  std::set<std::string> boundaries;
  for (const auto& c : cases) {
    auto result = transferTo(server.port()).UploadFiles(plain, {encrypted}, c.ttl, kToken);
    ASSERT_TRUE(result) << result.error().text;
    const RecordedRequest request = server.requests().back();
    const std::string boundary = boundaryOf(request);
    boundaries.insert(boundary);
    const std::string field =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"deleteAfterTtl\"\r\n\r\n" +
        c.value + "\r\n--" + boundary + "\r\n";
    EXPECT_EQ(request.body.substr(0, field.size()), field) << "lifetime " << c.ttl;
    // One closing delimiter, at the very end.
    const std::string close = "--" + boundary + "--\r\n";
    EXPECT_EQ(request.body.find(close), request.body.size() - close.size());
  }
  EXPECT_EQ(boundaries.size(), cases.size());
}

// Python's email package, a multipart parser written without this code in mind, must find
// the same parts, names, file names and bytes.
TEST_F(UploadTest, AnIndependentMultipartParserReadsTheBody) {
  if (std::system("python3 -c 'import email' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 is not available";
  }
  LoopbackServer server([](const RecordedRequest&, Reply& reply) { reply.send(200, okAnswer()); });
  const std::string plain = file("clip.pdf", kPdf);
  const std::string first = awkwardBytes(200000, 17);
  const std::string second = awkwardBytes(333, 5);
  const std::string firstPath = file("clip.pdf.enc", first);
  const std::string secondPath = file("say \"hi\" \\ now.enc", second);
  auto result = transferTo(server.port()).UploadFiles(plain, {firstPath, secondPath}, 30, kToken);
  ASSERT_TRUE(result) << result.error().text;
  const RecordedRequest request = server.requests().back();

  const auto bodyPath = dir.path() / "body.bin";
  writeFile(bodyPath, request.body);
  const auto script = dir.path() / "parse.py";
  writeFile(script, R"(import sys
from email import policy
from email.parser import BytesParser
body = open(sys.argv[1], 'rb').read()
head = b'MIME-Version: 1.0\r\nContent-Type: ' + sys.argv[2].encode() + b'\r\n\r\n'
message = BytesParser(policy=policy.HTTP).parsebytes(head + body)
print('multipart', message.is_multipart(), 'defects', len(message.defects))
for part in message.iter_parts():
    payload = part.get_payload(decode=True)
    open(sys.argv[1] + '.' + part.get_param('name', header='content-disposition'), 'ab').write(payload)
    print(part.get_param('name', header='content-disposition'), '|', part.get_filename(), '|',
          part['content-type'], '|', len(payload), '|', len(part.defects))
)");
  const std::string command = "python3 '" + script.string() + "' '" + bodyPath.string() + "' '" +
                              request.header("Content-Type") + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  ASSERT_EQ(pclose(pipe), 0) << output;

  EXPECT_EQ(output,
            "multipart True defects 0\n"
            "deleteAfterTtl | None | None | 2 | 0\n"
            "file | clip.pdf.enc | application/octet-stream | 200000 | 0\n"
            "file | say \"hi\" \\ now.enc | application/octet-stream | 333 | 0\n");
  EXPECT_EQ(testing::readFile(bodyPath.string() + ".deleteAfterTtl"), "30");
  EXPECT_TRUE(testing::readFile(bodyPath.string() + ".file") == first + second);
}

TEST(ContentType, DetectsTheTypeAndItsUsualExtensionFromTheContent) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::string mimeType;
    std::string ext;
  };
  const std::vector<Case> cases = {
      // Named against their content: the content decides.
      {"picture.txt", kPng, "image/png", ".png"},
      {"photo.bin", kJpeg, "image/jpeg", ".jpg"},
      {"doc", kPdf, "application/pdf", ".pdf"},
      {"anim", kGif, "image/gif", ".gif"},
      {"note.png", "Meet at noon.\nBring the keys.\n", "text/plain", ".txt"},
      {"noise", awkwardBytes(4096, 97), "application/octet-stream", ""},
      {"empty", "", "application/octet-stream", ""},
  };
  for (const auto& c : cases) {
    writeFile(dir.path() / c.name, c.bytes);
    ContentType detected = detectContentType((dir.path() / c.name).string());
    EXPECT_EQ(detected.mimeType, c.mimeType) << c.name;
    EXPECT_EQ(detected.ext, c.ext) << c.name;
  }
  // What cannot be read is not recognised either.
  for (const auto& path : {(dir.path() / "missing").string(), dir.str()}) {
    ContentType detected = detectContentType(path);
    EXPECT_EQ(detected.mimeType, "application/octet-stream") << path;
    EXPECT_EQ(detected.ext, "") << path;
  }
}

TEST_F(UploadTest, ReportsEachFailureWithItsText) {
  const std::string api = std::string("api ") + kServerHost + "/api/auth/upload ";
  struct Case {
    std::string what;
    std::function<void(Reply&)> answer;
    std::string error;  // exact, or a prefix when `prefixOnly`
    bool prefixOnly;
  };
  const std::vector<Case> cases = {
      {"refused with a JSON body",
       [](Reply& r) { r.send(413, R"({"message":"too big","err_code":"TOO_BIG"})"); },
       api + "responds with http status code 413", false},
      {"refused with an HTML page", [](Reply& r) { r.send(413, "<html>Too large</html>"); },
       api + "json.Unmarshal error ", true},
      {"server error with JSON", [](Reply& r) { r.send(500, "{}"); },
       api + "responds with http status code 500", false},
      {"pin check failed in the relay", [](Reply& r) { r.send(502, ""); },
       api + "json.Unmarshal error ", true},
      {"not JSON", [](Reply& r) { r.send(200, "stored"); }, api + "json.Unmarshal error ", true},
      {"JSON but not an object", [](Reply& r) { r.send(200, "[1,2]"); },
       api + "json.Unmarshal error cannot decode array as an object", false},
      {"a member of the wrong kind", [](Reply& r) { r.send(200, R"({"url":5})"); },
       api + "json.Unmarshal error cannot decode number as the text \"url\"", false},
      {"body cut short",
       [](Reply& r) { r.raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"url\":"); },
       api + "ioutil.ReadAll error ", true},
      {"closed without an answer", [](Reply&) {}, api + "No response from request: ", true},
      {"not HTTP", [](Reply& r) { r.raw("SSH-2.0-OpenSSH\r\n\r\n"); },
       api + "No response from request: ", true},
  };
  const std::string plain = file("a.jpg", kJpeg);
  const std::string encrypted = file("a.jpg.enc", awkwardBytes(5000, 11));
  for (const auto& c : cases) {
    LoopbackServer server([&](const RecordedRequest&, Reply& reply) { c.answer(reply); });
    auto result = transferTo(server.port()).UploadFiles(plain, {encrypted}, 10, kToken);
    ASSERT_FALSE(result) << c.what;
    if (c.prefixOnly) {
      EXPECT_EQ(result.error().text.rfind(c.error, 0), 0u) << c.what << ": " << result.error().text;
      EXPECT_GT(result.error().text.size(), c.error.size()) << c.what << ": the cause is missing";
    } else {
      EXPECT_EQ(result.error().text, c.error) << c.what;
    }
    EXPECT_EQ(server.requests().size(), 1u) << c.what;
  }
  // The encrypted copy stays whatever happened.
  EXPECT_TRUE(std::filesystem::exists(encrypted));
}

TEST_F(UploadTest, NoRelayListeningIsNoResponse) {
  const std::string plain = file("a.txt", "x");
  const std::string encrypted = file("a.txt.enc", "y");
  auto result = transferTo(testing::unusedPort()).UploadFiles(plain, {encrypted}, 10, kToken);
  ASSERT_FALSE(result);
  const std::string prefix = std::string("api ") + kServerHost +
                             "/api/auth/upload No response from request: cannot connect to ";
  EXPECT_EQ(result.error().text.rfind(prefix, 0), 0u) << result.error().text;
  EXPECT_NE(result.error().text.find("Connection refused"), std::string::npos);
}

TEST_F(UploadTest, AFileThatCannotBeOpenedFailsBeforeAnythingIsSent) {
  LoopbackServer server([](const RecordedRequest&, Reply& reply) { reply.send(200, okAnswer()); });
  const std::string plain = file("a.txt", "x");
  const std::string present = file("a.txt.enc", "y");
  const std::string missing = (dir.path() / "gone.enc").string();

  auto result = transferTo(server.port()).UploadFiles(plain, {present, missing}, 10, kToken);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "open " + missing + ": No such file or directory");

  result = transferTo(server.port()).UploadFiles(plain, {dir.str()}, 10, kToken);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "read " + dir.str() + ": Is a directory");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadTest, ATokenThatWouldSplitTheRequestIsRefused) {
  LoopbackServer server([](const RecordedRequest&, Reply& reply) { reply.send(200, okAnswer()); });
  const std::string plain = file("a.txt", "x");
  const std::string encrypted = file("a.txt.enc", "y");
  for (const std::string& token :
       std::vector<std::string>{"abc\r\nX-Admin: 1", "a b", std::string("a\0b", 3)}) {
    auto result = transferTo(server.port()).UploadFiles(plain, {encrypted}, 10, token);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "the session token holds a character that cannot be sent");
  }
  EXPECT_TRUE(server.requests().empty());
}

// A server that refuses a large upload from its header alone and closes: its status says
// more than the broken connection does.
TEST_F(UploadTest, AnAnswerGivenBeforeTheBodyWasReadIsStillReported) {
  LoopbackServer server(
      [](const RecordedRequest&, Reply& reply) { reply.send(413, R"({"err_code":"TOO_BIG"})"); },
      {.keepBodies = false, .readBodies = false});
  const std::string plain = file("a.txt", "x");
  const std::string encrypted = file("big.enc", std::string(32u << 20, 'z'));
  auto result = transferTo(server.port()).UploadFiles(plain, {encrypted}, 10, kToken);
  ASSERT_FALSE(result);
  // Either the answer arrived before the reset or it did not; never a hang, never success.
  const std::string api = std::string("api ") + kServerHost + "/api/auth/upload ";
  const std::string& text = result.error().text;
  EXPECT_TRUE(text == api + "responds with http status code 413" ||
              text.rfind(api + "No response from request: ", 0) == 0)
      << text;
}

class PickingShell : public testing::FakeShell {
 public:
  Result<std::vector<std::string>> openMultipleFilesDialog(
      const shell::OpenDialogOptions& options) override {
    asked.push_back(options);
    return answer;
  }
  std::vector<shell::OpenDialogOptions> asked;
  Result<std::vector<std::string>> answer{std::vector<std::string>{}};
};

TEST(SelectFilesToUpload, AsksTheNativeDialogAndPassesItsAnswerOn) {
  PickingShell shell;
  shell.answer = std::vector<std::string>{"/home/u/a.png", "/home/u/b.pdf"};
  auto picked = SelectFilesToUpload(shell);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked.value(), (std::vector<std::string>{"/home/u/a.png", "/home/u/b.pdf"}));
  ASSERT_EQ(shell.asked.size(), 1u);
  EXPECT_EQ(shell.asked[0].title, "Select Files");
  EXPECT_EQ(shell.asked[0].defaultDirectory, "");
  EXPECT_TRUE(shell.asked[0].filters.empty());

  shell.answer = std::vector<std::string>{};  // cancelled
  picked = SelectFilesToUpload(shell);
  ASSERT_TRUE(picked);
  EXPECT_TRUE(picked.value().empty());

  shell.answer = Error{"no display"};
  picked = SelectFilesToUpload(shell);
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().text, "no display");
}

TEST(UploadedFileRecord, LeavesOutEmptyMessageAndCodeAndDecodesLeniently) {
  UploadedFile file{"u", "f.enc", "image/png", ".png", "", ""};
  EXPECT_EQ(bridge::Codec<UploadedFile>::encode(file).dump(),
            R"({"url":"u","filename":"f.enc","mimeType":"image/png","ext":".png"})");
  file.Message = "stored";
  file.ErrorCode = "E1";
  EXPECT_EQ(bridge::Codec<UploadedFile>::encode(file).dump(),
            R"({"url":"u","filename":"f.enc","mimeType":"image/png","ext":".png",)"
            R"("message":"stored","err_code":"E1"})");

  auto decoded = parseUploadedFile(
      R"({"err_code":"E1","filename":"f.enc","url":null,"extra":[1],"message":"stored",)"
      R"("mimeType":"image/png","ext":".png"})");
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded.value(), (UploadedFile{"", "f.enc", "image/png", ".png", "stored", "E1"}));

  for (const char* bad : {"", "null", "\"text\"", "{\"filename\":true}", "{\"ext\":{}}", "{"}) {
    EXPECT_FALSE(parseUploadedFile(bad)) << bad;
  }
}

TEST(Multipart, FileNamesCannotBreakOutOfTheirHeader) {
  EXPECT_EQ(quoteFileName("plain.enc"), "plain.enc");
  EXPECT_EQ(quoteFileName("a\"b\\c.enc"), "a\\\"b\\\\c.enc");
  EXPECT_EQ(quoteFileName("evil\r\nContent-Type: text/html.enc"),
            "evil%0D%0AContent-Type: text/html.enc");
}

// The length goes out in the header before the file is read; a file cut short meanwhile must
// fail the body, not send fewer bytes than announced.
TEST(Multipart, AFileThatShrankAfterOpeningFailsTheBody) {
  TempDir dir;
  const auto path = dir.path() / "a.enc";
  writeFile(path, std::string(200000, 'x'));
  auto body = MultipartBody::open(0, {path.string()}, "b0undary");
  ASSERT_TRUE(body) << body.error().text;
  std::filesystem::resize_file(path, 1000);
  std::uint64_t handedOut = 0;
  Status written = body.value().writeTo([&](std::string_view bytes) {
    handedOut += bytes.size();
    return Status{};
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "read " + path.string() + ": the file shrank while being sent");
  EXPECT_LT(handedOut, body.value().size());
}

}  // namespace
}  // namespace velto::transfer
