/*
 * Writes and reads PEM text. encode wraps the Base64 of the DER in BEGIN and END lines and breaks
 * the body every 64 characters. decodeFirst cuts the text into lines with nextLine and trimmed,
 * and finds the first BEGIN line through boundaryType. It then gathers body lines up to an END
 * line of the same type and decodes their Base64. quoted only formats type names for error
 * messages.
 */
#include "internal/dh/pem.h"

#include "support/base64.h"

namespace velto::pem {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::size_t kLineLength = 64;

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// The type named by a "-----BEGIN X-----" or "-----END X-----" line, or nothing.
bool boundaryType(std::string_view line, std::string_view opener, std::string_view& type) {
  // The line needs room for the opener and the closing dashes, so "-----BEGIN -----" passes with
  // an empty type.
  if (line.size() < opener.size() + kDashes.size()) return false;
  if (line.substr(0, opener.size()) != opener) return false;
  if (line.substr(line.size() - kDashes.size()) != kDashes) return false;
  type = line.substr(opener.size(), line.size() - opener.size() - kDashes.size());
  return true;
}

// Splits off the next line of `text` (without its line feed).
std::string_view nextLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // Without a line feed the rest is taken whole, which empties text and ends the callers' loops.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on a short literal + string.
std::string quoted(std::string_view type) {
  std::string text;
  text.reserve(type.size() + 2);
  text.push_back('"');
  text.append(type);
  text.push_back('"');
  return text;
}

}  // namespace

std::string encode(std::string_view type, const std::vector<std::uint8_t>& der) {
  const std::string body = base64::encode(der);
  std::string text;
  // Room for the body, one line feed per 64 characters, the type twice and the 32 fixed characters
  // of both boundary lines.
  text.reserve(body.size() + body.size() / kLineLength + 2 * type.size() + 40);
  text.append(kBegin).append(type).append(kDashes).push_back('\n');
  for (std::size_t at = 0; at < body.size(); at += kLineLength) {
    // The count clips the last line, so a 100-character body gives lines of 64 and 36.
    text.append(body, at, kLineLength).push_back('\n');
  }
  text.append(kEnd).append(type).append(kDashes).push_back('\n');
  return text;
}

Result<Block> decodeFirst(std::string_view text) {
  std::string_view rest = text;
  std::string_view type;
  bool found = false;
  while (!rest.empty() && !found) found = boundaryType(trimmed(nextLine(rest)), kBegin, type);
  // Lines before the first BEGIN line are skipped. If none matches, the whole text has been
  // consumed.
  if (!found) return Error{"no PEM block found"};

  std::string body;
  while (!rest.empty()) {
    const std::string_view line = trimmed(nextLine(rest));
    std::string_view endType;
    if (boundaryType(line, kEnd, endType)) {
      if (endType != type) {
        return Error{"PEM block " + quoted(type) + " ends with the END line of " + quoted(endType)};
      }
      // Checked before decoding so an empty body gets its own message.
      if (body.empty()) return Error{"PEM block " + quoted(type) + " is empty"};
      auto der = base64::decode(body);
      if (!der) return Error{"PEM block " + quoted(type) + " is not valid Base64"};
      return Block{std::string(type), std::move(*der)};
    }
    // A new BEGIN line before any END line means this block was never closed.
    if (line.substr(0, kBegin.size()) == kBegin) {
      return Error{"PEM block " + quoted(type) + " has no END line"};
    }
    // A colon is no Base64 character, so a line holding one is taken as a header.
    if (line.find(':') != std::string_view::npos) {
      return Error{"PEM block " + quoted(type) + " has headers, which are not supported"};
    }
    body.append(line);
  }
  return Error{"PEM block " + quoted(type) + " has no END line"};
}

}  // namespace velto::pem
