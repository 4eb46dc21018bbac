// What the relay answers itself: who may use it, canonical paths, the downloads folder, the
// listener and malformed requests.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "relay_fixture.h"

namespace velto::relay {
namespace {

namespace fs = std::filesystem;

// Fixture that starts a recording TLS backend for the pinned leaf and points the server host at
// it. It then builds a downloads folder holding a text file, a 1000-byte webm clip, an
// extensionless image and a symlink that leaves the folder. Only after the files and the host
// exist does it start the relay, with pins taken from that same leaf.
class LocalRoutes : public RelayTest {
 protected:
  void SetUp() override {
    server = recordingServer(leaf);
    setServerHost(httpsUrl(*server));
    fs::create_directories(downloads() / "alice");
    testing::writeFile(downloads() / "alice" / "note.txt", "hello alice");
    testing::writeFile(downloads() / "alice" / "clip.webm", std::string(1000, 'v'));
    // A PNG signature and header without an extension: only its bytes tell the type.
    testing::writeFile(
        downloads() / "alice" / "picture",
        std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29));
    // The secret lives beside the downloads folder, not in it, and the link inside alice points at
    // it; a later test expects link.txt to answer 404 and never to show this text.
    testing::writeFile(dir.path() / "secret.txt", "outside the downloads folder");
    fs::create_symlink(dir.path() / "secret.txt", downloads() / "alice" / "link.txt");
    startRelay(pinsFor(pins));
  }

  // Root of the served folder inside the per-test temporary directory.
  fs::path downloads() const { return dir.path() / "downloads"; }

  // Held as a member so the backend stays up for the whole test while the relay forwards to it.
  std::unique_ptr<TestServer> server;
};

// Each case pairs a request target with the Location expected in a 301. A doubled leading slash is
// collapsed and "." is dropped. ".." removes the previous segment, so "/a/../b/" becomes "/b/",
// and it stops at the root, so "/../../etc/passwd" becomes "/etc/passwd". "/downloads" gains a
// trailing slash, and any query string is carried over unchanged.
TEST_F(LocalRoutes, NonCanonicalPathsAreRedirectedWithTheirQuery) {
  struct Case {
    std::string target;
    std::string location;
  };
  for (const Case& c :
       {Case{"//api/auth/upload", "/api/auth/upload"},
        Case{"//downloads/alice/note.txt?v=1", "/downloads/alice/note.txt?v=1"},
        Case{"/a/./b", "/a/b"}, Case{"/a/../b/", "/b/"}, Case{"/../../etc/passwd", "/etc/passwd"},
        Case{"/downloads", "/downloads/"}, Case{"/downloads?jwt=x", "/downloads/?jwt=x"},
        Case{"/downloads/alice/..", "/downloads/"}}) {
    const auto response = get(c.target);
    EXPECT_EQ(response.result_int(), 301) << c.target;
    EXPECT_EQ(response[http::field::location], c.location) << c.target;
  }
  // None of the redirects may be forwarded: the relay answers them itself.
  EXPECT_TRUE(seenRequests().empty());
}

// Following each Location completes the request. The upload path is forwarded under its canonical
// form, while the download is read from disk.
TEST_F(LocalRoutes, RedirectTargetsAreThenServed) {
  const auto upload = get("//api/auth/upload");
  ASSERT_EQ(upload.result_int(), 301);
  EXPECT_EQ(get(std::string(upload[http::field::location])).result_int(), 200);
  // at(0) throws if nothing was forwarded, so the test also fails when the redirect target is not
  // passed on.
  EXPECT_EQ(seenRequests().at(0).target, "/api/auth/upload");

  const auto file = get("//downloads/alice/note.txt");
  ASSERT_EQ(file.result_int(), 301);
  const auto served = get(std::string(file[http::field::location]));
  EXPECT_EQ(served.result_int(), 200);
  EXPECT_EQ(served.body(), "hello alice");
}

// A request carrying the app's own Origin gets that origin echoed back in
// Access-Control-Allow-Origin. The content type comes from the extension for note.txt and
// clip.webm, and from the leading bytes for the extensionless picture.
TEST_F(LocalRoutes, DownloadsAreServedToThePageWithTypeAndValidators) {
  const auto response = get("/downloads/alice/note.txt", {{"Origin", "velto://app"}});
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "hello alice");
  EXPECT_EQ(response[http::field::access_control_allow_origin], "velto://app");
  EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(response[http::field::accept_ranges], "bytes");
  EXPECT_FALSE(response[http::field::etag].empty());
  EXPECT_FALSE(response[http::field::last_modified].empty());
  EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
  EXPECT_TRUE(seenRequests().empty()) << "downloads must not be forwarded";

  EXPECT_EQ(get("/downloads/alice/clip.webm")[http::field::content_type], "video/webm");
  EXPECT_EQ(get("/downloads/alice/picture")[http::field::content_type], "image/png");

  // HEAD returns the headers only; 11 is the length of "hello alice".
  const auto head = fetch(port(), http::verb::head, "/downloads/alice/note.txt");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_length], "11");
}

// Each of these targets must give 404. They cover folder listings, a missing file and dot-dot
// segments spelled with percent escapes in lower and upper case. They also cover an escaped slash,
// an escaped backslash, an escaped NUL, an invalid escape ("%zz") and the symlink. The body check
// makes sure the secret's text never comes back.
TEST_F(LocalRoutes, FoldersAndPathsOutsideTheFolderAreNotFound) {
  for (const std::string target :
       {"/downloads/", "/downloads/alice/", "/downloads/alice", "/downloads/missing.txt",
        "/downloads/%2e%2e/secret.txt", "/downloads/%2E%2E/secret.txt",
        "/downloads/alice%2f..%2f..%2fsecret.txt", "/downloads/alice/%2e%2e%2f%2e%2e%2fsecret.txt",
        "/downloads/alice/..%5c..%5csecret.txt", "/downloads/alice/note.txt%00.png",
        "/downloads/alice/note%zz", "/downloads/alice/link.txt"}) {
    const auto response = get(target);
    EXPECT_EQ(response.result_int(), 404) << target;
    EXPECT_EQ(response.body().find("outside"), std::string::npos) << target;
  }
  // Any method other than GET or HEAD on a download is answered 405 locally rather than forwarded.
  EXPECT_EQ(fetch(port(), http::verb::post, "/downloads/alice/note.txt").result_int(), 405);
}

TEST_F(LocalRoutes, ByteRangesAreServed) {
  struct Case {
    std::string range;
    unsigned status;
    std::string body;
    std::string contentRange;
  };
  for (const Case& c :
       {Case{"bytes=0-4", 206, "hello", "bytes 0-4/11"},
        Case{"bytes=6-", 206, "alice", "bytes 6-10/11"},
        Case{"bytes=-3", 206, "ice", "bytes 8-10/11"},
        Case{"bytes=6-100", 206, "alice", "bytes 6-10/11"},
        Case{"bytes=11-", 416, "", "bytes */11"}, Case{"bytes=4-2", 416, "", "bytes */11"},
        Case{"bytes=0-1,4-5", 200, "hello alice", ""}, Case{"lines=1-2", 200, "hello alice", ""}}) {
    const auto response = get("/downloads/alice/note.txt", {{"Range", c.range}});
    EXPECT_EQ(response.result_int(), c.status) << c.range;
    EXPECT_EQ(response.body(), c.body) << c.range;
    EXPECT_EQ(response[http::field::content_range], c.contentRange) << c.range;
  }
}

// The validators come from a plain first GET. A tag inside a list, or with a "W/" prefix, still
// matches If-None-Match and gives 304. When If-None-Match is present and fails, it wins over a
// matching If-Modified-Since, so the answer is 200. A failing If-Match gives 412. If-Range keeps
// the 206 for the current tag or date, and falls back to the full 200 for a stale tag.
TEST_F(LocalRoutes, ConditionalRequestsUseTheValidators) {
  const auto first = get("/downloads/alice/note.txt");
  const std::string tag(first[http::field::etag]);
  const std::string modified(first[http::field::last_modified]);
  struct Case {
    Headers headers;
    unsigned status;
  };
  for (const Case& c :
       {Case{{{"If-None-Match", tag}}, 304}, Case{{{"If-None-Match", "\"other\", " + tag}}, 304},
        Case{{{"If-None-Match", "W/" + tag}}, 304}, Case{{{"If-None-Match", "\"other\""}}, 200},
        Case{{{"If-Modified-Since", modified}}, 304},
        Case{{{"If-Modified-Since", "Thu, 01 Jan 1998 00:00:00 GMT"}}, 200},
        Case{{{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200},
        Case{{{"If-Match", "\"other\""}}, 412}, Case{{{"If-Match", tag}}, 200},
        Case{{{"Range", "bytes=0-4"}, {"If-Range", tag}}, 206},
        Case{{{"Range", "bytes=0-4"}, {"If-Range", "\"stale\""}}, 200},
        Case{{{"Range", "bytes=0-4"}, {"If-Range", modified}}, 206}}) {
    const auto response = get("/downloads/alice/note.txt", c.headers);
    // Only the first header of a case is printed to identify it.
    EXPECT_EQ(response.result_int(), c.status)
        << c.headers.front().first << ": " << c.headers.front().second;
    if (c.status == 304) {
      EXPECT_TRUE(response.body().empty());
    }
  }
}

TEST_F(LocalRoutes, OnlyTheAppMayUseTheRelay) {
  const std::string port = std::to_string(relay->port());
  struct Case {
    Headers headers;
    unsigned status;
  };
  for (const std::string target : {"/downloads/alice/note.txt", "/api/users"}) {
    for (const Case& c :
         {Case{{{"Origin", "https://evil.example"}}, 403}, Case{{{"Origin", "null"}}, 403},
          Case{{{"Origin", "velto://app"}}, 200}, Case{{}, 200},
          Case{{{"Host", "evil.example:" + port}}, 403}, Case{{{"Host", "localhost"}}, 403},
          Case{{{"Host", "localhost:1"}}, 403}, Case{{{"Host", "127.0.0.1:" + port}}, 200},
          Case{{{"Host", "[::1]:" + port}}, 200}, Case{{{"Host", "LOCALHOST:" + port}}, 200}}) {
      const auto response = get(target, c.headers);
      EXPECT_EQ(response.result_int(), c.status)
          << target << " " << (c.headers.empty() ? "" : c.headers[0].second);
    }
  }
  // A WebSocket from another origin never reaches the server.
  const auto refused = get(
      "/socket.io/?transport=websocket",
      {{"Origin", "https://evil.example"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_EQ(seenRequests().size(), 5u);
}

// The requests are written as raw bytes, so they reach the relay exactly as malformed. A
// 40000-byte header or target gives 431. Bytes that are not a request line, an absolute-form
// target, or a non-numeric Content-Length give 400.
TEST_F(LocalRoutes, MalformedRequestsAreRefusedWithoutHarm) {
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
  };
  // A valid loopback Host header is included, so only the intended defect can cause the refusal.
  const std::string host = "Host: " + loopbackHost() + "\r\n";
  for (const Case& c :
       {Case{"oversized header",
             "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(40000, 'x') + "\r\n\r\n", 431},
        Case{"oversized target",
             "GET /" + std::string(40000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 431},
        Case{"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
        Case{"absolute target", "GET http://example.org/ HTTP/1.1\r\n" + host + "\r\n", 400},
        Case{"bad content length", "POST / HTTP/1.1\r\n" + host + "Content-Length: x\r\n\r\n",
             400}}) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(port());
    connection.writeRaw(c.bytes);
    http::response<http::string_body> response;
    http::read(connection.stream(), connection.buffer(), response);
    EXPECT_EQ(response.result_int(), c.status);
  }
  // A normal request forwarded afterwards still succeeds, showing that none of the bad inputs
  // stopped the listener.
  EXPECT_EQ(get("/still-alive").result_int(), 200);
}

// Port 0 lets the operating system pick a free port, and the announcement on stderr must name the
// port actually bound. A second start on that port must fail, with an error that names the
// loopback address.
TEST(RelayListener, AnnouncesItselfAndRefusesATakenPort) {
  RelayOptions options;
  options.port = 0;
  ::testing::internal::CaptureStderr();
  auto first = Relay::start(options);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.isOk()) << first.error().text;
  const std::uint16_t port = first.value()->port();
  EXPECT_NE(port, 0);
  EXPECT_NE(log.find("[relay] serving on http://localhost:" + std::to_string(port)),
            std::string::npos)
      << log;

  options.port = port;
  auto second = Relay::start(options);
  ASSERT_FALSE(second.isOk());
  EXPECT_NE(second.error().text.find("cannot listen on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << second.error().text;

  first.value()->stop();
  // The second stop must be harmless.
  first.value()->stop();  // idempotent
  // Starting again on the same port after stop succeeds only if stop released the listening
  // socket.
  auto again = Relay::start(options);
  EXPECT_TRUE(again.isOk()) << "the port was not given back";
}

}  // namespace
}  // namespace velto::relay
