/*
 * Implements the upload half of Transfer, its constructor, the ServerHost reader and the file
 * dialog. UploadFiles checks the token, opens a multipart body over the encrypted files, then
 * sends the request header and streams the body through one Exchange with the relay. It reads the
 * answer, decodes it, and accepts it only with status 200, replacing MimeType and Ext with what
 * was detected from the plain file. Every error text starts with "api <ServerHost>/api/auth/upload
 * ", so the page can tell which server was meant.
 */
#include "support/log.h"
#include "transfer/content_type.h"
#include "transfer/http_exchange.h"
#include "transfer/multipart.h"
#include "transfer/token.h"
#include "transfer/transfer.h"

namespace velto::transfer {

Transfer::Transfer(Options options, DownloadedFiles& downloaded)
    : options_(std::move(options)), downloaded_(downloaded) {}

std::string Transfer::serverHost() const {
  // An unset reader gives an empty host. That only leaves a gap in the error texts.
  return options_.serverHost ? options_.serverHost() : std::string();
}

Result<std::vector<std::string>> SelectFilesToUpload(shell::Shell& shell) {
  shell::OpenDialogOptions dialog;
  dialog.title = "Select Files";
  return shell.openMultipleFilesDialog(dialog);
}

Result<UploadedFile> Transfer::UploadFiles(const std::string& plainPath,
                                           const std::vector<std::string>& encryptedPaths,
                                           std::uint64_t fileTtl, const std::string& jwt) const {
  namespace bhttp = http::bhttp;
  const std::string api = "api " + serverHost() + "/api/auth/upload ";
  // Checked before the body is opened or the relay is reached, so a token that would split the
  // request costs neither.
  if (auto usable = checkToken(jwt); !usable) return usable.error();

  auto opened = MultipartBody::open(fileTtl, encryptedPaths, randomBoundary());
  if (!opened) return opened.error();
  const MultipartBody& body = opened.value();

  bhttp::request<bhttp::empty_body> request{bhttp::verb::post, "/api/auth/upload", 11};
  request.set(bhttp::field::host, http::hostHeader(options_.relay));
  request.set(bhttp::field::content_type, body.contentType());
  request.set(bhttp::field::authorization, "Bearer " + jwt);
  // The announced length is the body's precomputed size. writeTo must later emit exactly that many
  // bytes, because the server reads by this length.
  request.content_length(body.size());

  const ContentType detected = detectContentType(plainPath);
  log::outRaw("detected content type from header: " + body.contentType() +
              " | from mime-type: " + detected.mimeType + " \n");

  http::Exchange exchange;
  bhttp::response_parser<bhttp::string_body> parser;
  if (auto connected = exchange.connect(options_.relay); !connected) {
    return Error{api + "No response from request: " + connected.error().text};
  }
  Status sent = exchange.sendHeader(request);
  // Tells a broken connection apart from a failure in our own files. The callback records the
  // result of the last sendBytes, so a writeTo failure after a good write came from reading the
  // files.
  bool connectionBroke = !sent;
  if (sent) {
    sent = body.writeTo([&](std::string_view bytes) {
      Status written = exchange.sendBytes(bytes);
      connectionBroke = !written;
      return written;
    });
  }
  if (!sent && !connectionBroke) {
    // Our own file failed mid-way: the server still waits for the announced length, so
    // there is no answer to wait for.
    return Error{api + "No response from request: " + sent.error().text};
  }
  // A server may refuse an upload (too large, bad token) before reading all of it and
  // close; its answer then says more than the broken connection does.
  if (auto header = exchange.readHeader(parser); !header) {
    // With the send intact, the header read's own error is reported. After a broken send that
    // still got no answer, the send error is the one that explains it.
    return Error{api + "No response from request: " + (sent ? header : sent).error().text};
  }

  if (auto read = exchange.readBody(parser); !read) {
    return Error{api + "ioutil.ReadAll error " + read.error().text};
  }
  const std::string& answer = parser.get().body();
  log::out(answer + " " + std::to_string(fileTtl));

  auto decoded = parseUploadedFile(answer);
  // Decoding comes before the status check. A non-JSON error page therefore reports the
  // json.Unmarshal error rather than the status code, and a JSON error answer is still logged.
  if (!decoded) return Error{api + "json.Unmarshal error " + decoded.error().text};
  UploadedFile file = std::move(decoded).value();
  log::out(bridge::toText(bridge::Codec<UploadedFile>::encode(file)));

  const unsigned status = parser.get().result_int();
  // Any status but 200 fails, even a decoded answer with an err_code. The detected type is applied
  // only past this point.
  if (status != 200) return Error{api + "responds with http status code " + std::to_string(status)};
  file.MimeType = detected.mimeType;
  file.Ext = detected.ext;
  return file;
}

}  // namespace velto::transfer
