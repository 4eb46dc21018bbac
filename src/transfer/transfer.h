#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/codec.h"
#include "shell/shell.h"
#include "support/downloaded_files.h"
#include "support/result.h"

// Attachment upload and download through the local relay. Free of Qt and of any App state:
// the caller hands in the relay's address, the downloads folder, a reader of the current
// ServerHost, an event sink and the downloaded-files queue.
namespace velto::transfer {

// The result of an upload as the server answers it; MimeType and Ext are replaced by our own
// detection of the plain file when the upload succeeded.
struct UploadedFile {
  std::string Url;
  std::string Filename;
  std::string MimeType;
  std::string Ext;
  std::string Message;    // left out of JSON when empty
  std::string ErrorCode;  // "err_code", left out of JSON when empty

  bool operator==(const UploadedFile&) const = default;
};
void to_json(bridge::Json& j, const UploadedFile& file);

// The answer to the size request. Size is only logged; the progress uses the answer's
// X-File-Length header instead.
struct DownloadFileSize {
  std::int64_t Size = 0;
  std::string ErrorCode;  // "err_code", left out of JSON when empty, e.g. "FILE_NOT_FOUND"

  bool operator==(const DownloadFileSize&) const = default;
};
void to_json(bridge::Json& j, const DownloadFileSize& size);

// Decoders of the server's answers. Each wants a JSON object; known keys must hold the right
// kind (null counts as absent), unknown keys are ignored. The error text says what was wrong.
Result<UploadedFile> parseUploadedFile(std::string_view text);
Result<DownloadFileSize> parseDownloadFileSize(std::string_view text);

// The announced length from an X-File-Length value: a plain decimal byte count. Anything else
// (missing, signed, non-numeric, out of range) gives 0.
std::uint64_t parseFileLength(std::string_view value);

// Where the backend's own requests go: the relay inside this process.
struct Relay {
  std::string host = "localhost";
  std::uint16_t port = 8080;

  // "http://localhost:8080": the prefix of the addresses named in error texts.
  std::string base() const;
};

// Sends an event to the page: its name and the JSON array of its values (the shape of
// Shell::emitEvent, which can be passed as it is).
using EmitEvent = std::function<void(const std::string& name, bridge::Json values)>;

struct Options {
  Relay relay;
  // ~/velto/downloads; each sender gets a folder below it.
  std::string downloadsDir;
  // The current ServerHost setting. It only fills error texts, and is read on every call
  // because the user can change the server while the program runs.
  std::function<std::string()> serverHost;
  EmitEvent emit;
  // How often a running download reports its progress.
  std::chrono::milliseconds progressInterval{1000};
};

// The two transfer operations bound for the page. Keeps no state between calls, so any
// number of them may run at once on the bridge's worker threads.
class Transfer {
 public:
  Transfer(Options options, DownloadedFiles& downloaded);

  // Sends the encrypted copies to the server in one multipart upload with the file lifetime
  // in minutes (0: until the server restarts). `plainPath` is only read to detect the content
  // type the result reports. The files are streamed from disk, never held whole.
  Result<UploadedFile> UploadFiles(const std::string& plainPath,
                                   const std::vector<std::string>& encryptedPaths,
                                   std::uint64_t fileTtl, const std::string& jwt) const;

  // Fetches `attachment` from `sender` into <downloadsDir>/<sender>/<attachment>, streamed to
  // disk, emitting "app:download:progress" while it runs, and queues the file on success.
  // `options` is the page's map; only a boolean "deleteAfterDownload" is read. The fourth
  // argument exists for the page's call shape and is ignored.
  Result<std::string> DownloadFile(const std::string& jwt, const std::string& sender,
                                   const std::string& attachment, const std::string& ignored,
                                   const bridge::Json& options) const;

  const Options& options() const { return options_; }

 private:
  std::string serverHost() const;

  Options options_;
  DownloadedFiles& downloaded_;
};

// Asks the user for files to upload through the shell's native dialog ("Select Files", no
// filters, the dialog's default folder). Empty when the user cancelled.
Result<std::vector<std::string>> SelectFilesToUpload(shell::Shell& shell);

// The shutdown step: when `cleanupOnClose` (FileSharing.CleanupDownloadedFilesOnClose) is on,
// removes every queued file in the order it was queued, printing
// "[shutdown] cannot remove file <path>" for each one that cannot go. Off: removes nothing.
void removeDownloadedFiles(DownloadedFiles& downloaded, bool cleanupOnClose);

}  // namespace velto::transfer
