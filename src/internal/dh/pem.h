#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

// PEM text (RFC 7468): one BEGIN line naming the block type, the DER bytes as Base64 lines of
// 64 characters, one END line, each line ended by a line feed. Shared by the ECDH module and
// the key store; it lives here because the ECDH module is the lowest of them.
namespace velto::pem {

struct Block {
  std::string type;
  std::vector<std::uint8_t> der;
};

// The block exactly as every key file of this program is written.
std::string encode(std::string_view type, const std::vector<std::uint8_t>& der);

// The first block of `text`. Text before the BEGIN line and after the END line is ignored;
// body lines may end in CR LF and may be of any length. Refused: no block at all, a block
// without its matching END line, headers inside the block, a body that is not strict Base64,
// and an empty body.
Result<Block> decodeFirst(std::string_view text);

}  // namespace velto::pem
