// Feeds arbitrary bytes, as a SOCKS5 proxy might send them, to the reply parsers. They must
// never read past what they were given, and what they report must hang together: a reply's
// size fits the bytes, a request for more bytes asks for more than there are, and feeding
// the parser one byte at a time reaches the same verdict as feeding it all at once.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "relay/socks5_wire.h"

using namespace velto::relay::socks5;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copied so that the sanitizer catches a read past the end.
  const std::vector<std::uint8_t> bytes(data, data + size);
  const std::span<const std::uint8_t> all(bytes);

  (void)checkMethodChoice(all.first(std::min<std::size_t>(2, size)));

  const auto whole = parseReply(all);
  if (const auto* reply = std::get_if<Reply>(&whole)) {
    if (reply->size > size || reply->size < 8) __builtin_trap();
    if (replyCodeText(reply->code).empty()) __builtin_trap();
    // The reply alone, without what follows it, reads the same.
    const auto exact = parseReply(all.first(reply->size));
    const auto* again = std::get_if<Reply>(&exact);
    if (!again || again->size != reply->size || again->boundHost != reply->boundHost ||
        again->boundPort != reply->boundPort || again->code != reply->code) {
      __builtin_trap();
    }
  } else if (const auto* more = std::get_if<Incomplete>(&whole)) {
    if (more->total <= size) __builtin_trap();
  }

  // Reading as the client does: grow to the announced size until a verdict.
  std::size_t have = std::min<std::size_t>(5, size);
  for (;;) {
    const auto step = parseReply(all.first(have));
    if (const auto* more = std::get_if<Incomplete>(&step)) {
      if (more->total <= have) __builtin_trap();
      if (more->total > size) break;  // the proxy would be waited for
      have = more->total;
      continue;
    }
    if (std::holds_alternative<Reply>(step) != std::holds_alternative<Reply>(whole)) {
      __builtin_trap();
    }
    break;
  }

  // A request for any host either fails cleanly or has the announced layout.
  const std::string_view host(reinterpret_cast<const char*>(data), size);
  const auto request = connectRequest(host, 9050);
  if (request.isOk() && request.value().size() != 7 + size) __builtin_trap();
  return 0;
}
