// Hex identities: hex, 32-byte keys and public keys. Whatever decodes
// encodes back to the same text in lower case.
#include <string>

#include "fuzz.hpp"
#include "zyl/proto/hex.hpp"
#include "zyl/proto/identity.hpp"

using namespace zyl;
using namespace zyl::proto;

ZYL_FUZZ_TARGET(input) {
  // Either letter case reads; writing gives lower case.
  std::string lower(input);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  if (auto bytes = hex::decode(input)) ZYL_FUZZ_CHECK(hex::encode(*bytes) == lower);
  if (auto k = identity::decode_hex32(input)) ZYL_FUZZ_CHECK(identity::to_hex(*k) == lower);
  if (auto key = identity::verifying_key_from_hex(input)) ZYL_FUZZ_CHECK(identity::public_key_hex(*key) == lower);
}
