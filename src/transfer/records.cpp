/*
 * Decodes the relay's JSON answers into UploadedFile and DownloadFileSize, and encodes both back
 * into JSON objects. Both parsers go through parseObject, then read members by key: a JSON error
 * or a member of the wrong type becomes an Error, and missing or null members keep their defaults.
 * Also parses the X-File-Length header value and forms the relay's base address.
 */
#include <charconv>
#include <limits>

#include "transfer/transfer.h"

namespace velto::transfer {
namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the page shows
// this text, so only the part meant for people is kept.
std::string withoutTag(std::string text) {
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

Result<bridge::Json> parseObject(std::string_view text) {
  bridge::Json value;
  try {
    value = bridge::Json::parse(text);
  } catch (const bridge::Json::exception& e) {
    return Error{withoutTag(e.what())};
  }
  if (!value.is_object()) {
    // For example, the text [1] gives "cannot decode array as an object".
    return Error{std::string("cannot decode ") + value.type_name() + " as an object"};
  }
  return value;
}

// A text member: absent or null leaves it empty.
Status readText(const bridge::Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Error{std::string("cannot decode ") + it->type_name() + " as the text \"" + key + "\""};
  }
  out = it->get<std::string>();
  return {};
}

}  // namespace

void to_json(bridge::Json& j, const UploadedFile& file) {
  j = bridge::Json::object();
  j["url"] = file.Url;
  j["filename"] = file.Filename;
  j["mimeType"] = file.MimeType;
  j["ext"] = file.Ext;
  // message and err_code are left out when empty, while the other four keys are always written,
  // even when empty.
  if (!file.Message.empty()) j["message"] = file.Message;
  if (!file.ErrorCode.empty()) j["err_code"] = file.ErrorCode;
}

void to_json(bridge::Json& j, const DownloadFileSize& size) {
  j = bridge::Json::object();
  j["size"] = size.Size;
  if (!size.ErrorCode.empty()) j["err_code"] = size.ErrorCode;
}

Result<UploadedFile> parseUploadedFile(std::string_view text) {
  auto object = parseObject(text);
  if (!object) return object.error();
  UploadedFile file;
  // Each key maps to the member it fills. The first member of the wrong type stops the parse, and
  // keys not in this list are ignored.
  for (auto [key, field] : {std::pair{"url", &file.Url},
                            {"filename", &file.Filename},
                            {"mimeType", &file.MimeType},
                            {"ext", &file.Ext},
                            {"message", &file.Message},
                            {"err_code", &file.ErrorCode}}) {
    if (auto read = readText(object.value(), key, *field); !read) return read.error();
  }
  return file;
}

Result<DownloadFileSize> parseDownloadFileSize(std::string_view text) {
  auto object = parseObject(text);
  if (!object) return object.error();
  DownloadFileSize size;
  if (auto it = object.value().find("size"); it != object.value().end() && !it->is_null()) {
    // Accepted are unsigned values up to the int64 maximum and negative integers. So
    // 9223372036854775808 and 1.5 are refused, while -1 is kept as -1.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      size.Size = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else if (it->is_number_integer() && !it->is_number_unsigned()) {
      size.Size = it->get<std::int64_t>();
    } else {
      return Error{std::string("cannot decode ") + it->type_name() +
                   " as the whole number \"size\""};
    }
  }
  if (auto read = readText(object.value(), "err_code", size.ErrorCode); !read) {
    return read.error();
  }
  return size;
}

std::uint64_t parseFileLength(std::string_view value) {
  std::uint64_t length = 0;
  // Only plain decimal digits are accepted. For example, "", "-1", "12abc" and anything above the
  // int64 maximum all give 0, the same as an absent header.
  if (value.empty() || value.front() < '0' || value.front() > '9') return 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (error != std::errc{} || end != value.data() + value.size()) return 0;
  if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  return length;
}

std::string Relay::base() const {
  // An IPv6 literal needs brackets to be told apart from the port.
  std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + name + ":" + std::to_string(port);
}

}  // namespace velto::transfer
