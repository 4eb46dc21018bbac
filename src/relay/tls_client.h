#pragma once

// The relay's TLS client set-up, shared with every other part of the backend that opens TLS
// connections of its own through the same trust anchors.

#include <utility>  // asio's awaitable uses std::exchange without including it

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "relay/catalogue.h"
#include "relay/client_identity.h"
#include "relay/pin_check.h"
#include "support/result.h"

namespace velto::relay {

struct TlsClientOptions {
  std::string extraTrustAnchorsPem;  // PEM certificates trusted beside the system's roots
  std::optional<ClientIdentityFiles> clientIdentity;  // none: no client certificate
};

// A client context: TLS 1.3 at least; the standard verification of the chain against the
// system's roots and the extra anchors; the client identity, when there is one, offered
// whenever a server asks for it; no session resumption, so every connection makes a full
// handshake and passes the pin check anew. Read only once made, so connections share it.
Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsClientContext(
    const TlsClientOptions& options);

// Before the handshake of one connection: server name indication and the host-name part of
// the standard verification, both for `host` (an IP address is checked as one).
Status prepareTlsClient(SSL* ssl, const std::string& host);

// The pin check of one connection, run inside its handshake after the standard verification
// accepted the chain. A failing pin is reported once through `onTlsError` (on the thread that
// runs the handshake) and fails the handshake.
struct PinCheck {
  const Server* pinned = nullptr;
  std::string askedName;  // the server name the connection asked for
  std::function<void(const TlsError&)> onTlsError;
  std::optional<PinFailure> failure;  // filled when a pin failed
};

// `check` must outlive the handshake of `ssl`.
void attachPinCheck(SSL* ssl, PinCheck* check);

// Why a handshake failed, in words: the failing pin's text, else the standard verification's
// reason ("certificate has expired", "hostname mismatch", ...), else the transport error.
std::string handshakeFailureText(SSL* ssl, const PinCheck* check,
                                 const boost::system::error_code& error);

}  // namespace velto::relay
