// The main of the link tests: they run their commands in their namespaces
// through this program's own child modes, and leave no link behind.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include "link/link.hpp"
#include "xfer/run.hpp"

namespace zyl::bench::link {

inline int run_tests(int argc, char** argv) {
  xfer::child_main(argc, argv);
  std::atexit([] { teardown(); });
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace zyl::bench::link
