// Base64 against libsodium's strict decoder of the original alphabet with
// padding: both take the same texts and give the same bytes, and encoding
// gives libsodium's text.
#include <sodium.h>

#include <algorithm>
#include <vector>

#include "fuzz.hpp"
#include "zyl/proto/base64.hpp"

using namespace zyl;

ZYL_FUZZ_TARGET(input) {
  auto ours = base64::decode(input);
  std::vector<unsigned char> theirs(input.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  const bool ok = sodium_base642bin(theirs.data(), theirs.size(), input.data(), input.size(), nullptr, &len, &end,
                                    sodium_base64_VARIANT_ORIGINAL) == 0 &&
                  end == input.data() + input.size();
  // libsodium 1.0.18 takes some bytes outside the alphabet for symbols
  // (found by this target); those texts must be refused, whatever it says.
  const bool alphabet = std::all_of(input.begin(), input.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
           ch == '/' || ch == '=';
  });
  if (!alphabet) {
    ZYL_FUZZ_CHECK(!ours);
    return;
  }
  ZYL_FUZZ_CHECK(ours.has_value() == ok);
  if (ok) ZYL_FUZZ_CHECK(std::equal(ours->begin(), ours->end(), theirs.begin(), theirs.begin() + static_cast<std::ptrdiff_t>(len)) && ours->size() == len);
  if (!ours) (void)base64::error_text(input);

  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  const std::string text = base64::encode(bytes);
  std::string want(sodium_base64_ENCODED_LEN(input.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(want.data(), want.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  want.resize(want.size() - 1);  // its NUL
  ZYL_FUZZ_CHECK(text == want);
  auto back = base64::decode(text);
  ZYL_FUZZ_CHECK(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));
}
