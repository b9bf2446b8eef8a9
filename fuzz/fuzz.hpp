// What every fuzz target shares: the entry point libFuzzer calls, and a
// check that aborts (a finding) when an invariant breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// Ends in an open function header, so the braces written after the macro become the body that the
// entry point runs on each input. The view borrows libFuzzer's buffer without copying: it lasts
// only for that call, may hold NUL bytes and has no terminator.
#define ZYL_FUZZ_TARGET(input)                                                   \
  static void zyl_fuzz_one(std::string_view input);                              \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) { \
    zyl_fuzz_one(std::string_view(reinterpret_cast<const char*>(data), n));      \
    return 0;                                                                    \
  }                                                                              \
  static void zyl_fuzz_one(std::string_view input)

// Unlike assert, this stays active under NDEBUG. The do/while (0) makes it one statement, so it
// can be the unbraced body of an if.
#define ZYL_FUZZ_CHECK(cond)                                                    \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                             \
    }                                                                           \
  } while (0)
