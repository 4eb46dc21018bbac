#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "support/log.h"
#include "support/paths.h"
#include "transfer/files.h"
#include "transfer/http_exchange.h"
#include "transfer/token.h"
#include "transfer/transfer.h"

namespace velto::transfer {
namespace {

namespace bhttp = http::bhttp;

// The progress of one download: a sampling task reads the target's size on disk and hands
// each percentage, in order, to an event task that logs and emits it. Ends with 100.
class ProgressReport {
 public:
  ProgressReport(std::string path, std::uint64_t announced, std::chrono::milliseconds every,
                 std::function<void(std::uint64_t)> deliver)
      : path_(std::move(path)), announced_(announced), every_(every), deliver_(std::move(deliver)) {
    try {
      events_ = std::thread([this] { deliverAll(); });
      sampler_ = std::thread([this] { sample(); });
    } catch (...) {
      finish();
      throw;
    }
  }
  ProgressReport(const ProgressReport&) = delete;
  ProgressReport& operator=(const ProgressReport&) = delete;
  ~ProgressReport() { finish(); }

  // Signals the end and waits until the final 100 has been delivered, so no event of this
  // download can come after the call returns.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    if (sampler_.joinable()) sampler_.join();
    {
      // Also reached when the sampler never started.
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    if (events_.joinable()) events_.join();
  }

 private:
  void sample() {
    std::unique_lock lock(mutex_);
    while (!ended_) {
      lock.unlock();
      std::optional<std::uint64_t> value = percentOnDisk();
      lock.lock();
      if (value) {
        values_.push_back(*value);
        changed_.notify_all();
      }
      changed_.wait_for(lock, every_, [this] { return ended_; });
    }
    values_.push_back(100);
    closed_ = true;
    changed_.notify_all();
  }

  std::optional<std::uint64_t> percentOnDisk() const {
    files::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      log::line("downloadProgress os.Open " + files::pathError("open", path_, errno).text);
      return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
      log::line("downloadProgress file.Stat " + files::pathError("stat", path_, errno).text);
      return std::nullopt;
    }
    // Without an announced length there is no percentage: 0 tells the page that the
    // download runs, and the final 100 that it ended.
    if (announced_ == 0) return 0;
    double size = info.st_size > 0 ? static_cast<double>(info.st_size) : 1.0;
    double percent = size / static_cast<double>(announced_) * 100.0;
    if (percent >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(percent);
  }

  void deliverAll() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !values_.empty() || closed_; });
      if (values_.empty()) return;
      std::uint64_t value = values_.front();
      values_.pop_front();
      lock.unlock();
      deliver_(value);
      lock.lock();
    }
  }

  const std::string path_;
  const std::uint64_t announced_;
  const std::chrono::milliseconds every_;
  const std::function<void(std::uint64_t)> deliver_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  bool closed_ = false;
  std::deque<std::uint64_t> values_;
  std::thread events_;
  std::thread sampler_;
};

bool deleteAfterDownload(const bridge::Json& options) {
  if (!options.is_object()) return false;
  auto it = options.find("deleteAfterDownload");
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

Status checkName(const std::string& name, const char* what) {
  if (paths::isSafeElement(name)) return {};
  return Error{std::string("refused ") + what + " \"" + name +
               "\": it must be one file name, without a path separator, and not \".\" or \"..\""};
}

bhttp::request<bhttp::string_body> jsonPost(const Relay& relay, std::string target,
                                            std::string body) {
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, target, 11};
  request.set(bhttp::field::host, http::hostHeader(relay));
  request.set(bhttp::field::content_type, "application/json");
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

}  // namespace

Result<std::string> Transfer::DownloadFile(const std::string& jwt, const std::string& sender,
                                           const std::string& attachment,
                                           const std::string& /*ignored*/,
                                           const bridge::Json& options) const {
  // Both names come from the server or a contact: each may only ever name one element
  // below the downloads folder.
  if (auto safe = checkName(sender, "sender name"); !safe) return safe.error();
  if (auto safe = checkName(attachment, "attachment name"); !safe) return safe.error();
  if (auto usable = checkToken(jwt); !usable) return usable.error();

  std::string downloads = options_.downloadsDir;
  while (downloads.size() > 1 && downloads.back() == '/') downloads.pop_back();
  const std::string folder = downloads + "/" + sender;
  log::line("path " + folder + " directory");
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    log::line("Creating " + folder + " directory");
    // Created 0777 before the umask; a failure shows up again, as the error, when the
    // target cannot be created.
    std::filesystem::create_directories(folder, ec);
    if (ec) log::line("Cannot create " + folder + " directory error: " + ec.message());
  }

  const std::string target = folder + "/" + attachment;
  files::UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) {
    Error error = files::pathError("open", target, errno);
    log::line("Cannot create file for download " + error.text);
    return error;
  }

  const std::string base = options_.relay.base();

  // The size request. Its status is not looked at: the body says whether the file exists.
  DownloadFileSize announcedSize;
  std::uint64_t announced = 0;
  {
    bridge::Json sizeBody = bridge::Json::object();
    sizeBody["filename"] = attachment;
    const std::string sizeText = bridge::toText(sizeBody);
    log::out(sizeText);
    auto request = jsonPost(options_.relay, "/api/auth/download/size?jwt=" + jwt, sizeText);
    // The address in a failure stops before the query: the token stays out of error texts.
    const std::string failure = "POST " + base + "/api/auth/download/size: ";

    http::Exchange exchange;
    bhttp::response_parser<bhttp::string_body> parser;
    if (auto done = exchange.connect(options_.relay); !done)
      return Error{failure + done.error().text};
    if (auto done = exchange.send(request); !done) return Error{failure + done.error().text};
    if (auto done = exchange.readHeader(parser); !done) return Error{failure + done.error().text};
    if (auto done = exchange.readBody(parser); !done) {
      return Error{"headResp read body error " + done.error().text};
    }
    auto decoded = parseDownloadFileSize(parser.get().body());
    if (!decoded) {
      return Error{"api " + serverHost() + "/api/auth/download/size json.Unmarshal error " +
                   decoded.error().text};
    }
    announcedSize = std::move(decoded).value();
    if (!announcedSize.ErrorCode.empty()) return Error{announcedSize.ErrorCode};
    log::out("result " + bridge::toText(bridge::Codec<DownloadFileSize>::encode(announcedSize)));
    auto header = parser.get().find("X-File-Length");
    if (header != parser.get().end()) {
      announced = parseFileLength({header->value().data(), header->value().size()});
    }
  }

  EmitEvent emit = options_.emit;
  ProgressReport progress(
      target, announced, options_.progressInterval, [emit, attachment](std::uint64_t value) {
        log::line("Received progress: " + std::to_string(value) + " for file " + attachment);
        if (!emit) return;
        bridge::Json record = bridge::Json::object();
        record["filename"] = attachment;
        record["progress"] = value;
        try {
          emit("app:download:progress", bridge::Json::array({record}));
        } catch (const std::exception& e) {
          log::line(std::string("cannot send download progress: ") + e.what());
        }
      });

  // The file request; the body streams from the answer into the target.
  {
    bridge::Json fileBody = bridge::Json::object();
    fileBody["filename"] = attachment;
    fileBody["options"] = {{"deleteAfterDownload", deleteAfterDownload(options)}};
    auto request = jsonPost(options_.relay, "/api/auth/download", bridge::toText(fileBody));
    request.set(bhttp::field::authorization, "Bearer " + jwt);
    const std::string address = base + "/api/auth/download";
    const std::string failure = "POST " + address + ": ";

    http::Exchange exchange;
    bhttp::response_parser<bhttp::buffer_body> parser;
    // Any size: the body goes to disk. (Not boost::none, which Beast 1.74 compares as a limit
    // that every declared length exceeds.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    Status requested = exchange.connect(options_.relay);
    if (requested) requested = exchange.send(request);
    if (requested) requested = exchange.readHeader(parser);
    if (!requested) {
      progress.finish();
      return Error{failure + requested.error().text};
    }
    if (unsigned status = parser.get().result_int(); status != 200) {
      progress.finish();
      return Error{address + " respond with status code: " + std::to_string(status)};
    }
    Status copied = exchange.streamBody(
        parser, [&](std::string_view bytes) { return files::writeAll(file.get(), bytes, target); });
    progress.finish();
    if (!copied) return copied.error();
  }

  if (auto closed = file.close(target); !closed) return closed.error();
  downloaded_.add(target);
  return target;
}

void removeDownloadedFiles(DownloadedFiles& downloaded, bool cleanupOnClose) {
  if (!cleanupOnClose) return;
  downloaded.removeAll(
      [](const std::string& path) { log::out("[shutdown] cannot remove file " + path); });
}

}  // namespace velto::transfer
