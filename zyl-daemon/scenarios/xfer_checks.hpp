// Checks of transfer results, reporting both values like check_eq.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zyl/daemon/xfer.hpp"
#include "zyl/proto/fatal.hpp"
#include "zyl/store/xfer.hpp"

namespace zyl::daemon::tests::xfer {

inline void check_outcome(std::string_view what, const daemon::xfer::XferOutcome& got,
                          const daemon::xfer::XferOutcome& want) {
  if (!(got == want)) {
    std::string why;
    // A refusal nobody asked for is most often a broken access list.
    if (got.kind == daemon::xfer::XferOutcome::Kind::Refused && want.kind != got.kind) {
      if (auto problem = daemon::xfer::access_list_problem()) why = fmt::format("\n  why: {}", *problem);
    }
    fatal(fmt::format("{}: assertion `left == right` failed\n  left: {}\n right: {}{}", what,
                      got.debug(), want.debug(), why));
  }
}

// (bytes_done, bytes_total, state) == (total, total, "done").
inline void check_progress_done(std::string_view what, const store::XferProgress& p,
                                std::uint64_t total) {
  auto got = std::make_tuple(p.bytes_done, p.bytes_total, std::string_view(p.state));
  auto want = std::make_tuple(total, total, std::string_view("done"));
  if (got != want) {
    fatal(fmt::format("{}: assertion `left == right` failed\n  left: {}\n right: {}", what, got,
                      want));
  }
}

}  // namespace zyl::daemon::tests::xfer
