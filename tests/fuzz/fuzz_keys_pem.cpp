// Feeds arbitrary bytes to the key-text parser: the PEM decoder, then the DER forms of the
// stored keys (PKCS #1, PKIX, PKCS #8), the way key files and contacts' keys are read. Key
// files can be hand-edited and contacts' keys arrive from other users: nothing may crash,
// and any block that decodes must encode back to a block that decodes the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/dh/der.h"
#include "internal/dh/pem.h"
#include "keys/rsa_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velto::der::Shape;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr Shape kShapes[] = {Shape::Pkcs1Public, Shape::Pkcs1Private, Shape::Pkix, Shape::Pkcs8};

  auto block = velto::pem::decodeFirst(text);
  if (block) {
    auto again = velto::pem::decodeFirst(velto::pem::encode(block.value().type, block.value().der));
    if (!again || again.value().type != block.value().type ||
        again.value().der != block.value().der) {
      __builtin_trap();
    }
    for (Shape shape : kShapes) (void)velto::der::parse(block.value().der, shape);
  }

  // The same bytes taken as DER directly, and the whole reading path of the RSA key files.
  const std::vector<std::uint8_t> bytes(data, data + size);
  for (Shape shape : kShapes) (void)velto::der::parse(bytes, shape);
  (void)velto::keys::parseRsaPublicKeyPem(text);
  (void)velto::keys::parseRsaPrivateKeyPem(text);
  return 0;
}
