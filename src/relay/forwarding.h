#pragma once

// How a request for the server and the server's answer are rewritten on their way through
// the relay.

#include <utility>  // asio's awaitable uses std::exchange without including it

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "relay/url.h"

namespace velto::relay {

// "Origin" and "Referer" of every forwarded request: the loopback host's name on port 8888.
inline constexpr std::string_view kForwardedOrigin = "http://localhost:8888";

// The protocol that a request asks to switch to ("websocket"), or empty when it does not:
// an "Upgrade" header with a "Connection" header that lists "upgrade".
std::string upgradeProtocol(const boost::beast::http::fields& fields);

// Removes the hop-by-hop fields: Connection, Proxy-Connection, Keep-Alive,
// Proxy-Authenticate, Proxy-Authorization, TE, Trailer, Transfer-Encoding, Upgrade and every
// field that a Connection header names.
void removeHopByHop(boost::beast::http::fields& fields);

// Turns an incoming request's header into the one sent to the server, in place:
//   - request target: the target's path and the request's path joined with one "/", the two
//     queries joined with "&";
//   - "Host": the target's host (and port as written); "Origin" and "Referer": the fixed
//     loopback origin; no "Forwarded" or "X-Forwarded-*"; no hop-by-hop fields, except that
//     an upgrade request keeps asking for its upgrade; no "Expect" (the relay answers a
//     "100-continue" itself);
//   - HTTP/1.1; method and every other field unchanged.
// The body's framing (Content-Length or chunked) is left to the caller.
void prepareUpstreamRequest(boost::beast::http::request_header<>& header, const Target& target);

// Turns the server's answer header into the one for the client, in place: hop-by-hop fields
// removed (a 101 keeps its Connection and Upgrade), then the relay's CORS headers added.
void prepareClientResponse(boost::beast::http::response_header<>& header);

// The relay's own CORS headers for every forwarded answer, 502s included.
void addCorsHeaders(boost::beast::http::fields& fields);

}  // namespace velto::relay
