/*
 * Tests the header rewriting the relay applies when it forwards a request to the chosen upstream
 * server and when it passes the response back to the local client. prepareUpstreamRequest edits a
 * request header in place against a Target parsed from a server URL, and prepareClientResponse
 * edits a response header in place. upgradeProtocol decides whether a request asks for a protocol
 * switch. The tests check which fields survive, which are dropped as hop-by-hop or forwarding
 * metadata, and which are replaced.
 */
#include "relay/forwarding.h"

#include <gtest/gtest.h>

namespace velto::relay {
namespace {

namespace http = boost::beast::http;

// value() assumes the URL parses, so only valid URLs are passed to this helper.
Target target(const char* url) { return parseServerHost(url).value(); }

// The input is an HTTP/1.0 request carrying forwarding, proxy and hop-by-hop fields next to fields
// that must pass through unchanged.
TEST(UpstreamRequest, FollowsEveryRewritingRule) {
  http::request_header<> header;
  header.method(http::verb::post);
  header.target("/api/auth/download/size?jwt=abc");
  header.version(10);
  header.set(http::field::host, "localhost:8080");
  header.set(http::field::origin, "velto://app");
  header.set(http::field::referer, "velto://app/#/chat");
  header.set(http::field::authorization, "Bearer abc");
  header.set(http::field::content_type, "application/json");
  header.set(http::field::forwarded, "for=1.2.3.4");
  header.set("X-Forwarded-For", "1.2.3.4");
  header.set("X-Forwarded-Host", "x");
  header.set("X-Forwarded-Proto", "http");
  // Connection names X-Named, so X-Named must be dropped along with Connection itself.
  header.set(http::field::connection, "close, X-Named");
  header.set("X-Named", "hop");
  header.set(http::field::keep_alive, "timeout=5");
  header.set(http::field::proxy_authorization, "Basic x");
  header.set(http::field::te, "trailers");
  header.set(http::field::trailer, "X-Checksum");
  header.set(http::field::transfer_encoding, "chunked");
  header.set(http::field::expect, "100-continue");
  header.set("X-Custom", "kept");

  // Worked example: the target's path /base is put in front of the request path, and the target's
  // query server=1 comes before the request's own jwt=abc, giving
  // /base/api/auth/download/size?server=1&jwt=abc. The version is raised from 1.0 to 1.1.
  prepareUpstreamRequest(header, target("https://chat.example.org:8443/base?server=1"));

  EXPECT_EQ(header.method(), http::verb::post);
  EXPECT_EQ(header.target(), "/base/api/auth/download/size?server=1&jwt=abc");
  EXPECT_EQ(header.version(), 11u);
  EXPECT_EQ(header[http::field::host], "chat.example.org:8443");
  // Origin and Referer are both replaced by one fixed local origin; Referer loses its path and
  // fragment.
  EXPECT_EQ(header[http::field::origin], "http://localhost:8888");
  EXPECT_EQ(header[http::field::referer], "http://localhost:8888");
  EXPECT_EQ(header[http::field::authorization], "Bearer abc");
  EXPECT_EQ(header[http::field::content_type], "application/json");
  EXPECT_EQ(header["X-Custom"], "kept");
  // Upgrade is checked too although the request never set it: a request that does not upgrade must
  // not gain an Upgrade field.
  for (const char* gone : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto",
                           "Connection", "X-Named", "Keep-Alive", "Proxy-Authorization", "TE",
                           "Trailer", "Transfer-Encoding", "Expect", "Upgrade"}) {
    EXPECT_EQ(header.count(gone), 0u) << gone;
  }
}

// Host copies the URL's authority as written: an explicit default port stays, a missing port is
// not added, and an IPv6 address keeps its brackets.
TEST(UpstreamRequest, HostIsTheTargetsAsWritten) {
  struct Case {
    const char* url;
    const char* host;
  };
  for (const Case& c :
       {Case{"https://chat.example.org", "chat.example.org"},
        Case{"https://chat.example.org:443/", "chat.example.org:443"},
        Case{"http://abc.onion", "abc.onion"}, Case{"https://[::1]:9443", "[::1]:9443"}}) {
    http::request_header<> header;
    header.target("/");
    header.set(http::field::host, "localhost:8080");
    prepareUpstreamRequest(header, target(c.url));
    EXPECT_EQ(header[http::field::host], c.host) << c.url;
  }
}

// For a websocket request, Connection is reduced to the single token Upgrade, dropping keep-alive,
// and the handshake fields pass untouched.
TEST(UpstreamRequest, UpgradeKeepsAskingForItsProtocol) {
  http::request_header<> header;
  header.target("/socket.io/?EIO=4&transport=websocket");
  header.set(http::field::connection, "keep-alive, Upgrade");
  header.set(http::field::upgrade, "websocket");
  header.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  header.set(http::field::sec_websocket_version, "13");
  EXPECT_EQ(upgradeProtocol(header), "websocket");
  prepareUpstreamRequest(header, target("https://chat.example.org"));
  EXPECT_EQ(header[http::field::connection], "Upgrade");
  EXPECT_EQ(header[http::field::upgrade], "websocket");
  EXPECT_EQ(header[http::field::sec_websocket_key], "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(header[http::field::sec_websocket_version], "13");
}

// upgradeProtocol returns the Upgrade value only when Connection also lists the upgrade token,
// matched in any case. Otherwise it returns an empty string, including when Upgrade itself is
// missing.
TEST(UpstreamRequest, UpgradeNeedsBothHeaders) {
  http::fields fields;
  fields.set(http::field::upgrade, "websocket");
  EXPECT_EQ(upgradeProtocol(fields), "");
  fields.set(http::field::connection, "keep-alive");
  EXPECT_EQ(upgradeProtocol(fields), "");
  fields.set(http::field::connection, "UPGRADE");
  EXPECT_EQ(upgradeProtocol(fields), "websocket");
  fields.erase(http::field::upgrade);
  EXPECT_EQ(upgradeProtocol(fields), "");
}

// Server fields pass through, while hop-by-hop fields and any field named by Connection are
// dropped. The relay adds its CORS fields: allow-methods is appended as a second field instead of
// replacing the server's, and expose-headers is set.
TEST(ClientResponse, KeepsTheServersFieldsAndAddsTheCorsTrio) {
  http::response_header<> header;
  header.result(http::status::ok);
  header.set(http::field::access_control_allow_origin, "*");
  header.set(http::field::access_control_allow_methods, "GET");
  header.set("X-File-Length", "42");
  header.set(http::field::connection, "X-Secret");
  header.set("X-Secret", "1");
  header.set(http::field::keep_alive, "timeout=5");
  header.set(http::field::transfer_encoding, "chunked");
  prepareClientResponse(header);
  EXPECT_EQ(header[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(header["X-File-Length"], "42");
  // The server's own value stays beside the relay's.
  EXPECT_EQ(header.count(http::field::access_control_allow_methods), 2u);
  EXPECT_EQ(header[http::field::access_control_expose_headers], "Authorization, X-File-Length");
  for (const char* gone : {"Connection", "X-Secret", "Keep-Alive", "Transfer-Encoding"}) {
    EXPECT_EQ(header.count(gone), 0u) << gone;
  }
}

// For a 101 response, Connection is normalised to Upgrade, and Upgrade and the accept key survive
// where an ordinary response would lose them.
TEST(ClientResponse, SwitchingProtocolsKeepsItsUpgrade) {
  http::response_header<> header;
  header.result(http::status::switching_protocols);
  header.set(http::field::connection, "upgrade");
  header.set(http::field::upgrade, "websocket");
  header.set(http::field::sec_websocket_accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  prepareClientResponse(header);
  EXPECT_EQ(header[http::field::connection], "Upgrade");
  EXPECT_EQ(header[http::field::upgrade], "websocket");
  EXPECT_EQ(header[http::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace velto::relay
