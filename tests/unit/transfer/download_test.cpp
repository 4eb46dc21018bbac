#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "loopback_server.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "transfer/transfer.h"

namespace velto::transfer {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kServerHost = "https://chat.example.org";
constexpr const char* kToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI3In0.c2lnbmF0dXJl";

using Answer = std::function<void(Reply&)>;

// The relay's two download routes, each answered by a script of the test.
LoopbackServer::Handler route(Answer size, Answer file) {
  return [size = std::move(size), file = std::move(file)](const RecordedRequest& request,
                                                          Reply& reply) {
    if (request.target.rfind("/api/auth/download/size?", 0) == 0) {
      size(reply);
    } else if (request.target == "/api/auth/download") {
      file(reply);
    } else {
      reply.send(404, "");
    }
  };
}

Answer sizeAnswer(std::uint64_t length) {
  return [length](Reply& r) {
    r.send(200, R"({"size":)" + std::to_string(length) + "}",
           {{"X-File-Length", std::to_string(length)}});
  };
}

// A file answer of `total` bytes announced up front, arriving `piece` bytes at a time.
Answer fileAnswer(std::uint64_t total, size_t piece = 64 * 1024,
                  std::chrono::milliseconds pause = {}) {
  return [=](Reply& r) {
    r.raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
    r.stream(total, piece, pause);
  };
}

class DownloadTest : public ::testing::Test {
 protected:
  Transfer transferTo(std::uint16_t port, std::string host = "127.0.0.1") {
    Options options;
    options.relay = {std::move(host), port};
    options.downloadsDir = downloads.string();
    options.serverHost = [] { return std::string(kServerHost); };
    options.emit = [this](const std::string& name, bridge::Json values) {
      shell.emitEvent(name, std::move(values));
    };
    options.progressInterval = 50ms;
    return Transfer(options, queue);
  }

  Result<std::string> download(std::uint16_t port, const std::string& sender = "alice",
                               const std::string& attachment = "a.enc",
                               const bridge::Json& options = bridge::Json::object()) {
    return transferTo(port).DownloadFile(kToken, sender, attachment, "", options);
  }

  // The progress values emitted so far, in order; checks the shape of every event.
  std::vector<std::uint64_t> progress(const std::string& attachment = "a.enc",
                                      size_t skip = 0) const {
    std::vector<std::uint64_t> values;
    auto events = shell.emitted();
    for (size_t i = skip; i < events.size(); ++i) {
      const auto& event = events[i];
      EXPECT_EQ(event.name, "app:download:progress");
      EXPECT_TRUE(event.data.is_array() && event.data.size() == 1) << event.data.dump();
      const auto& record = event.data.at(0);
      EXPECT_EQ(record.size(), 2u) << record.dump();
      EXPECT_EQ(record.begin().key(), "filename");
      if (record.at("filename") != attachment) continue;
      EXPECT_TRUE(record.at("progress").is_number_unsigned()) << record.dump();
      values.push_back(record.at("progress").get<std::uint64_t>());
    }
    return values;
  }

  std::string target(const std::string& sender = "alice", const std::string& name = "a.enc") {
    return (downloads / sender / name).string();
  }

  TempDir home;
  fs::path downloads = home.path() / "velto" / "downloads";
  testing::FakeShell shell;
  DownloadedFiles queue;
};

TEST_F(DownloadTest, AsksForTheSizeThenStreamsTheFileToDiskAndQueuesIt) {
  const std::uint64_t total = 3'000'000;
  LoopbackServer server(route(sizeAnswer(total), fileAnswer(total)));

  auto result = download(server.port());
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result.value(), target());
  EXPECT_TRUE(testing::readFile(target()) == testing::streamPattern(total));
  EXPECT_EQ(queue.paths(), std::vector<std::string>{target()});

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const RecordedRequest& size = requests[0];
  EXPECT_EQ(size.method, "POST");
  EXPECT_EQ(size.target, std::string("/api/auth/download/size?jwt=") + kToken);
  EXPECT_EQ(size.header("Content-Type"), "application/json");
  EXPECT_EQ(size.headerCount("Authorization"), 0u);
  EXPECT_EQ(size.body, R"({"filename":"a.enc"})");

  const RecordedRequest& file = requests[1];
  EXPECT_EQ(file.method, "POST");
  EXPECT_EQ(file.target, "/api/auth/download");
  EXPECT_EQ(file.header("Content-Type"), "application/json");
  EXPECT_EQ(file.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(file.body, R"({"filename":"a.enc","options":{"deleteAfterDownload":false}})");

  // Every event went out before the call returned, the last one carrying 100.
  auto values = progress();
  ASSERT_GE(values.size(), 2u);
  EXPECT_EQ(values.back(), 100u);
}

TEST_F(DownloadTest, OnlyABooleanDeleteAfterDownloadAsksTheServerToDelete) {
  LoopbackServer server(route(sizeAnswer(10), fileAnswer(10)));
  struct Case {
    bridge::Json options;
    bool sent;
  };
  const std::vector<Case> cases = {
      {bridge::Json::object(), false},
      {{{"deleteAfterDownload", true}}, true},
      {{{"deleteAfterDownload", false}}, false},
      {{{"deleteAfterDownload", "true"}}, false},
      {{{"deleteAfterDownload", 1}}, false},
      {{{"deleteAfterDownload", nullptr}}, false},
      {{{"DeleteAfterDownload", true}}, false},
      {{{"deleteAfterDownload", true}, {"other", 5}}, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(download(server.port(), "alice", "a.enc", c.options)) << c.options.dump();
    bridge::Json expected = {{"filename", "a.enc"}, {"options", {{"deleteAfterDownload", c.sent}}}};
    EXPECT_EQ(server.requests().back().body, expected.dump()) << c.options.dump();
  }
}

// With X-File-Length 1000 and 400 bytes arriving per step, the events follow the file on disk.
TEST_F(DownloadTest, ProgressFollowsTheFileGrowingOnDisk) {
  LoopbackServer server(route(sizeAnswer(1000), [](Reply& r) {
    r.raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    // The first sample sees the empty file, however late its task gets to run.
    std::this_thread::sleep_for(300ms);
    r.stream(1000, 400, 300ms);
  }));
  ASSERT_TRUE(download(server.port()));
  auto values = progress();
  ASSERT_GE(values.size(), 4u);
  EXPECT_EQ(values.front(), 0u);
  EXPECT_EQ(values.back(), 100u);
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_TRUE(values[i] == 0 || values[i] == 40 || values[i] == 80 || values[i] == 100)
        << "value " << values[i] << " at " << i;
    if (i > 0) {
      EXPECT_LE(values[i - 1], values[i]) << "at " << i;
    }
  }
  EXPECT_NE(std::find(values.begin(), values.end(), 40u), values.end());
  EXPECT_NE(std::find(values.begin(), values.end(), 80u), values.end());
}

TEST_F(DownloadTest, AFileLargerThanAnnouncedGoesPast100BeforeTheFinal100) {
  LoopbackServer server(route(sizeAnswer(100), fileAnswer(300, 100, 300ms)));
  ASSERT_TRUE(download(server.port()));
  auto values = progress();
  ASSERT_GE(values.size(), 2u);
  EXPECT_EQ(values.back(), 100u);
  EXPECT_NE(std::find_if(values.begin(), values.end() - 1, [](auto v) { return v > 100; }),
            values.end() - 1);
}

TEST_F(DownloadTest, WithoutAUsableLengthTheProgressStaysAtZeroUntilTheEnd) {
  for (std::string header : {"", "abc", "-5"}) {
    const size_t before = shell.emitted().size();
    LoopbackServer server(route(
        [&](Reply& r) {
          r.send(200, R"({"size":600})",
                 header.empty() ? testing::HeaderList{}
                                : testing::HeaderList{{"X-File-Length", header}});
        },
        fileAnswer(600, 200, 150ms)));
    ASSERT_TRUE(download(server.port())) << header;
    auto values = progress("a.enc", before);
    ASSERT_GE(values.size(), 2u) << header;
    EXPECT_EQ(values.back(), 100u);
    for (size_t i = 0; i + 1 < values.size(); ++i) EXPECT_EQ(values[i], 0u) << header;
  }
}

TEST(FileLength, OnlyAPlainDecimalCounts) {
  struct Case {
    std::string value;
    std::uint64_t length;
  };
  for (const auto& c : std::vector<Case>{{"1000", 1000},
                                         {"0", 0},
                                         {"007", 7},
                                         {"9223372036854775807", 9223372036854775807u},
                                         {"9223372036854775808", 0},
                                         {"99999999999999999999999", 0},
                                         {"", 0},
                                         {"abc", 0},
                                         {"-5", 0},
                                         {"+5", 0},
                                         {" 5", 0},
                                         {"5 ", 0},
                                         {"12abc", 0},
                                         {"1e3", 0}}) {
    EXPECT_EQ(parseFileLength(c.value), c.length) << "'" << c.value << "'";
  }
}

TEST_F(DownloadTest, ARefusalCodeIsTheWholeErrorAndLeavesAnEmptyTarget) {
  LoopbackServer server(route(
      [](Reply& r) { r.send(404, R"({"size":0,"err_code":"FILE_NOT_FOUND"})"); }, fileAnswer(10)));
  auto result = download(server.port());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "FILE_NOT_FOUND");
  ASSERT_TRUE(fs::exists(target()));
  EXPECT_EQ(fs::file_size(target()), 0u);
  EXPECT_TRUE(queue.paths().empty());
  EXPECT_TRUE(shell.emitted().empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTest, AFileRequestRefusedByStatusEndsTheProgressWith100) {
  LoopbackServer server(route(sizeAnswer(10), [](Reply& r) { r.send(404, "no such file"); }));
  auto result = download(server.port());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "http://127.0.0.1:" + std::to_string(server.port()) +
                                     "/api/auth/download respond with status code: 404");
  auto values = progress();
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), 100u);
  EXPECT_EQ(fs::file_size(target()), 0u);
  EXPECT_TRUE(queue.paths().empty());
}

TEST_F(DownloadTest, SizeAnswersThatCannotBeUsedFailWithTheirText) {
  const std::string json =
      std::string("api ") + kServerHost + "/api/auth/download/size json.Unmarshal error ";
  struct Case {
    std::string what;
    Answer answer;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"not JSON", [](Reply& r) { r.send(200, "oops"); }, json},
      {"pin check failed in the relay", [](Reply& r) { r.send(502, ""); }, json},
      {"size as a text", [](Reply& r) { r.send(200, R"({"size":"12"})"); }, json},
      {"size with a fraction", [](Reply& r) { r.send(200, R"({"size":1.5})"); }, json},
      {"code as a number", [](Reply& r) { r.send(200, R"({"err_code":7})"); }, json},
      {"body cut short",
       [](Reply& r) { r.raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"size\""); },
       "headResp read body error "},
      {"closed without an answer", [](Reply&) {}, "POST http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    LoopbackServer server(route(c.answer, fileAnswer(10)));
    auto result = download(server.port());
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().text.rfind(c.prefix, 0), 0u) << c.what << ": " << result.error().text;
    EXPECT_GT(result.error().text.size(), c.prefix.size()) << c.what;
    EXPECT_EQ(result.error().text.find(kToken), std::string::npos) << c.what;
    EXPECT_EQ(server.requests().size(), 1u) << c.what;
  }
  EXPECT_TRUE(queue.paths().empty());
  EXPECT_TRUE(shell.emitted().empty());
}

TEST_F(DownloadTest, NoRelayListeningFailsTheSizeRequestWithoutShowingTheToken) {
  const std::uint16_t port = testing::unusedPort();
  auto result = download(port);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text.rfind("POST http://127.0.0.1:" + std::to_string(port) +
                                          "/api/auth/download/size: cannot connect to ",
                                      0),
            0u)
      << result.error().text;
  EXPECT_EQ(result.error().text.find(kToken), std::string::npos);
  EXPECT_TRUE(fs::exists(target()));
  EXPECT_TRUE(queue.paths().empty());
}

TEST_F(DownloadTest, ABodyCutShortLeavesThePartialFileUnqueued) {
  LoopbackServer server(route(sizeAnswer(1000), [](Reply& r) {
    r.raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    r.stream(300, 300);
  }));
  auto result = download(server.port());
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().text.empty());
  ASSERT_TRUE(fs::exists(target()));
  EXPECT_TRUE(testing::readFile(target()) == testing::streamPattern(300));
  EXPECT_TRUE(queue.paths().empty());
  auto values = progress();
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), 100u);
}

TEST_F(DownloadTest, FileBodiesOfEveryFramingAreStoredWhole) {
  struct Case {
    std::string what;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"chunked",
       [](Reply& r) {
         r.raw(
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
             "6\r\n world\r\n0\r\n\r\n");
       }},
      {"ended by closing", [](Reply& r) { r.raw("HTTP/1.1 200 OK\r\n\r\nhello world"); }},
      {"with a length", [](Reply& r) { r.send(200, "hello world"); }},
  };
  for (const auto& c : cases) {
    LoopbackServer server(route(sizeAnswer(11), c.answer));
    auto result = download(server.port());
    ASSERT_TRUE(result) << c.what << ": " << result.error().text;
    EXPECT_EQ(testing::readFile(result.value()), "hello world") << c.what;
  }
}

TEST_F(DownloadTest, NamesThatCouldLeaveTheSenderFolderAreRefusedBeforeAnythingHappens) {
  LoopbackServer server(route(sizeAnswer(10), fileAnswer(10)));
  struct Case {
    std::string sender;
    std::string attachment;
  };
  const std::vector<Case> cases = {
      {"..", "a.enc"},     {".", "a.enc"},
      {"", "a.enc"},       {"a/b", "a.enc"},
      {"/etc", "a.enc"},   {"..\\x", "a.enc"},
      {"alice", ".."},     {"alice", "."},
      {"alice", ""},       {"alice", "../x"},
      {"alice", "x/../y"}, {"alice", "/etc/passwd"},
      {"alice", "a\\b"},   {"alice", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    auto result = download(server.port(), c.sender, c.attachment);
    ASSERT_FALSE(result) << c.sender << " / " << c.attachment;
    EXPECT_EQ(result.error().text.rfind("refused ", 0), 0u) << result.error().text;
  }
  EXPECT_FALSE(fs::exists(downloads));
  EXPECT_FALSE(fs::exists(home.path() / "velto" / "x"));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(shell.emitted().empty());
  EXPECT_TRUE(queue.paths().empty());

  // Names with dots that stay inside are fine.
  ASSERT_TRUE(download(server.port(), "al.ice", "..a.enc"));
  EXPECT_TRUE(fs::exists(downloads / "al.ice" / "..a.enc"));
}

TEST_F(DownloadTest, CreatesTheFolderWithItsParentsAndHonoursTheUmask) {
  LoopbackServer server(route(sizeAnswer(4), fileAnswer(4)));
  mode_t previous = umask(027);
  auto result = download(server.port(), "bob", "c.enc");
  umask(previous);
  ASSERT_TRUE(result) << result.error().text;
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(stat((downloads / "bob").c_str(), &folder), 0);
  ASSERT_EQ(stat(result.value().c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0750u);
  EXPECT_EQ(file.st_mode & 07777, 0640u);
}

TEST_F(DownloadTest, AFolderThatCannotBeCreatedIsLoggedAndTheCreateErrorReturned) {
  fs::create_directories(downloads.parent_path());
  testing::writeFile(downloads, "a file where the folder should be");
  LoopbackServer server(route(sizeAnswer(4), fileAnswer(4)));
  const std::string folder = (downloads / "alice").string();

  ::testing::internal::CaptureStderr();
  auto result = download(server.port());
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "open " + target() + ": Not a directory");
  EXPECT_NE(logged.find("Cannot create " + folder + " directory error: "), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Cannot create file for download open " + target() + ": Not a directory"),
            std::string::npos)
      << logged;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, WritesItsLogLinesAndConsoleLines) {
  LoopbackServer server(route(sizeAnswer(4), fileAnswer(4)));
  const std::string folder = (downloads / "alice").string();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto result = download(server.port());
  std::string logged = ::testing::internal::GetCapturedStderr();
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().text;
  for (const std::string& line : std::vector<std::string>{
           "path " + folder + " directory\n", "Creating " + folder + " directory\n",
           std::string("Received progress: 100 for file a.enc\n")}) {
    EXPECT_NE(logged.find(line), std::string::npos) << line << "in\n" << logged;
  }
  EXPECT_EQ(printed, "{\"filename\":\"a.enc\"}\nresult {\"size\":4}\n");
  EXPECT_EQ(logged.find(kToken), std::string::npos);

  // A second download into the existing folder does not create it again.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(download(server.port()));
  logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged.find("Creating "), std::string::npos) << logged;
}

TEST_F(DownloadTest, TheRelayIsReachedByTheLoopbackNameAndTheDefaultIsPort8080) {
  EXPECT_EQ(Relay{}.base(), "http://localhost:8080");
  EXPECT_EQ((Relay{"::1", 9000}).base(), "http://[::1]:9000");
  // The test server listens on IPv4 only, as a relay may; "localhost" can resolve to ::1 first.
  LoopbackServer server(route(sizeAnswer(4), fileAnswer(4)));
  auto result = transferTo(server.port(), "localhost")
                    .DownloadFile(kToken, "alice", "a.enc", "", bridge::Json::object());
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(server.requests().at(0).header("Host"), "localhost:" + std::to_string(server.port()));
}

TEST_F(DownloadTest, TwoDownloadsOfOneAttachmentAtOnceBothSucceedAndQueueThePathTwice) {
  const std::uint64_t total = 200'000;
  LoopbackServer server(route(sizeAnswer(total), fileAnswer(total, 20'000, 20ms)));
  Result<std::string> first = Error{""};
  Result<std::string> second = Error{""};
  std::thread other([&] { second = download(server.port()); });
  first = download(server.port());
  other.join();
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(queue.paths(), (std::vector<std::string>{target(), target()}));
  EXPECT_EQ(fs::file_size(target()), total);
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(RemoveDownloadedFiles, RemovesQueuedFilesOnlyWhenTheSettingIsOn) {
  TempDir dir;
  const std::string kept = (dir.path() / "kept.enc").string();
  const std::string gone = (dir.path() / "deleted-by-hand.enc").string();
  const std::string last = (dir.path() / "last.enc").string();
  testing::writeFile(kept, "a");
  testing::writeFile(last, "b");

  DownloadedFiles queue;
  queue.add(kept);
  queue.add(gone);
  queue.add(last);

  removeDownloadedFiles(queue, false);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(last));

  ::testing::internal::CaptureStdout();
  removeDownloadedFiles(queue, true);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(last));
  EXPECT_EQ(printed, "[shutdown] cannot remove file " + gone + "\n");
}

TEST(DownloadFileSizeRecord, DecodesAndEncodesLikeTheServerWritesIt) {
  auto decoded = parseDownloadFileSize(R"({"size":12345678901,"err_code":null,"extra":"x"})");
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded.value().Size, 12345678901);
  EXPECT_EQ(bridge::Codec<DownloadFileSize>::encode(decoded.value()).dump(),
            R"({"size":12345678901})");
  decoded = parseDownloadFileSize(R"({"err_code":"FILE_NOT_FOUND"})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.value(), (DownloadFileSize{0, "FILE_NOT_FOUND"}));
  EXPECT_EQ(bridge::Codec<DownloadFileSize>::encode(decoded.value()).dump(),
            R"({"size":0,"err_code":"FILE_NOT_FOUND"})");
  for (const char* bad : {"", "[]", R"({"size":true})", R"({"size":18446744073709551615})"}) {
    EXPECT_FALSE(parseDownloadFileSize(bad)) << bad;
  }
}

}  // namespace
}  // namespace velto::transfer
