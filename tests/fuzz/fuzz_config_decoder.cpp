// Feeds arbitrary bytes to the decoders of the stored settings records and to the server
// catalogue reader. Both take text that may be damaged or hand-edited; neither may crash,
// and the record decoders must turn anything into some record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/config.h"
#include "relay/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto sharing = velto::models::decodeFileSharing(text);
  const auto lock = velto::models::decodeLockScreen(text);
  const auto webrtc = velto::models::decodeWebrtc(text);

  // Whatever was decoded must serialise (the page receives it) and read back unchanged:
  // decoded strings are always valid UTF-8, so the JSON writer must not refuse them.
  if (velto::models::decodeFileSharing(velto::models::toJson(sharing).dump()) != sharing) {
    __builtin_trap();
  }
  if (velto::models::decodeLockScreen(velto::models::toJson(lock).dump()) != lock) {
    __builtin_trap();
  }
  if (velto::models::decodeWebrtc(velto::models::toJson(webrtc).dump()) != webrtc) {
    __builtin_trap();
  }

  const auto catalogue = velto::relay::parseCatalogue(text);
  if (catalogue.isOk()) {
    for (const auto& server : catalogue.value()) {
      (void)velto::relay::toJson(server).dump(-1, ' ', false,
                                              nlohmann::json::error_handler_t::replace);
    }
    (void)velto::relay::defaultHost(catalogue.value());
  }
  return 0;
}
