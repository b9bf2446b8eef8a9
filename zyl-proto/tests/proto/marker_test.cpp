// Escaping of outside text in marker lines.
#include <string>

#include <gtest/gtest.h>

#include "zyl/proto/marker.hpp"

using namespace zyl;

namespace {

TEST(Marker, control_characters_are_escaped_and_the_rest_kept) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"line\nbreak", "line\\nbreak"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0x", 5), "nul\\0x"},
      {"\x1b[31m", "\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"\xc2\x85next", "\\u0085next"},           // NEL, a C1 control
      {"caf\xc3\xa9 \xe2\x86\x92", "caf\xc3\xa9 \xe2\x86\x92"},  // other UTF-8 kept
      {"\xc2\xa0", "\xc2\xa0"},                  // no-break space is not a control
      {"\xff\xfe", "\xff\xfe"},                  // invalid bytes kept as they are
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(marker::escape(c.in), c.want) << c.in;
  for (int b = 0; b < 0x20; ++b) {
    std::string one(1, static_cast<char>(b));
    EXPECT_EQ(marker::escape(one).find_first_of(std::string("\0\n\r", 3)), std::string::npos) << b;
  }
}

}  // namespace
