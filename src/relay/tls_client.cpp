/*
 * Builds the shared TLS client context and prepares each connection. The context requires TLS 1.3,
 * trusts the system roots plus extra PEM anchors, and routes chain verification through
 * verifyThenCheckPins. For each connection, prepareTlsClient sets the expected name and
 * attachPinCheck stores a PinCheck pointer in an ex-data slot, which the callback reads during the
 * handshake. handshakeFailureText afterwards prefers the failure text that the callback recorded
 * there.
 */
#include "relay/tls_client.h"

#include <arpa/inet.h>

#include <ctime>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "relay/openssl_error.h"
#include "support/log.h"

namespace velto::relay {
namespace {

// One ex-data slot index, allocated on first use and shared by attachPinCheck and the callback, so
// both address the same slot.
int pinCheckIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Replaces OpenSSL's chain verification for the connection: the standard verification first
// (chain, validity, host name), then, for connections that carry a pin check, the pins.
int verifyThenCheckPins(X509_STORE_CTX* store, void*) {
  // OpenSSL's own verification runs first, and a chain it rejects is never pin-checked.
  if (X509_verify_cert(store) != 1) return 0;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // Connections with no attached PinCheck, or with no pinned server, pass on the standard
  // verification alone.
  auto* check = ssl ? static_cast<PinCheck*>(SSL_get_ex_data(ssl, pinCheckIndex())) : nullptr;
  if (!check || !check->pinned) return 1;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  auto failure = checkPins(*check->pinned, check->askedName, leaf, std::time(nullptr));
  if (!failure) return 1;
  if (check->onTlsError) {
    // The handler's exceptions are caught here so none leaves through OpenSSL's handshake code.
    try {
      check->onTlsError(failure->event);
    } catch (...) {
      log::line("[relay] the TLS error handler threw; the event may be lost");
    }
  }
  check->failure = std::move(failure);
  // handshakeFailureText skips this generic application error in favour of the stored failure
  // text.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

Status addTrustAnchors(SSL_CTX* context, const std::string& pem) {
  // An empty or blank PEM adds nothing and succeeds.
  if (pem.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  int added = 0;
  // The error queue is cleared first, so only errors from this read decide the outcome below.
  ERR_clear_error();
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    const int ok = X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
    if (ok != 1) {
      BIO_free(bio);
      return Error{"cannot add an extra trust anchor: " + lastOpenSslError()};
    }
    ++added;
  }
  BIO_free(bio);
  const unsigned long code = ERR_peek_last_error();
  // Reading past the last certificate leaves PEM_R_NO_START_LINE, which is the normal end. Any
  // other error, or no certificate at all, means the text was not PEM certificates.
  if (added == 0 || (code != 0 && ERR_GET_REASON(code) != PEM_R_NO_START_LINE)) {
    return Error{"the extra trust anchors are not PEM certificates: " + lastOpenSslError()};
  }
  // Drops the expected end-of-input error so that it cannot appear in a later lastOpenSslError.
  ERR_clear_error();
  return {};
}

bool isIpAddress(const std::string& host) {
  // 16 bytes holds an IPv6 address, the larger of the two forms.
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsClientContext(
    const TlsClientOptions& options) {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1) {
    return Error{"cannot require TLS 1.3: " + lastOpenSslError()};
  }
  if (SSL_CTX_set_default_verify_paths(native) != 1) {
    return Error{"cannot load the system's trusted roots: " + lastOpenSslError()};
  }
  if (auto added = addTrustAnchors(native, options.extraTrustAnchorsPem); !added) {
    return added.error();
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(native, verifyThenCheckPins, nullptr);
  // With no session cache and no tickets, each connection runs a full handshake, so the verify
  // callback and its pin check run every time.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);

  if (options.clientIdentity) {
    auto identity = loadClientIdentity(*options.clientIdentity);
    if (!identity) return identity.error();
    // An empty value means no identity was loaded, and no client certificate is set.
    if (identity.value()) {
      ClientIdentity& loaded = *identity.value();
      if (SSL_CTX_use_certificate(native, loaded.certificate.get()) != 1 ||
          SSL_CTX_use_PrivateKey(native, loaded.key.get()) != 1) {
        return Error{"cannot use the relay's client certificate: " + lastOpenSslError()};
      }
      for (auto& intermediate : loaded.chain) {
        // add1 takes its own reference to each certificate, so loaded's chain may be released
        // afterwards.
        if (SSL_CTX_add1_chain_cert(native, intermediate.get()) != 1) {
          return Error{"cannot use the relay's client certificate chain: " + lastOpenSslError()};
        }
      }
    }
  }
  return context;
}

Status prepareTlsClient(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIpAddress(host)) {
    // An address is checked against the certificate's IP entries, and no server name is sent for
    // it.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return Error{"cannot check the server's address " + host + ": " + lastOpenSslError()};
    }
    return {};
  }
  // A wildcard must cover a whole label: *.example.com can match, but w*.example.com cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return Error{"cannot ask for the server name " + host + ": " + lastOpenSslError()};
  }
  return {};
}

void attachPinCheck(SSL* ssl, PinCheck* check) { SSL_set_ex_data(ssl, pinCheckIndex(), check); }

std::string handshakeFailureText(SSL* ssl, const PinCheck* check,
                                 const boost::system::error_code& error) {
  if (check && check->failure) return check->failure->error;
  // A null ssl is treated as having no verification error.
  const long result = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  // A stored failure is the only explanation of the application error code, so when none was
  // stored the transport error is reported instead.
  if (result != X509_V_OK && result != X509_V_ERR_APPLICATION_VERIFICATION) {
    return X509_verify_cert_error_string(result);
  }
  return error.message();
}

}  // namespace velto::relay
