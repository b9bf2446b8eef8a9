// What the transfer tests between two whole nodes share: their names, and a
// wait that polls for a state instead of sleeping for it.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

#include "xfer/xfer_fixture.hpp"
#include "zyl/daemon/xfer.hpp"

namespace zyl::daemon::tests::xfer {

namespace dx = zyl::daemon::xfer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dx::XferOutcome;
using testsupport::payload;
using testsupport::read_file;
using testsupport::write_file;

// True once `pred` holds; false if it still does not after `patience`.
template <class Pred>
bool eventually_within(std::chrono::steady_clock::duration patience, Pred&& pred) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

}  // namespace zyl::daemon::tests::xfer
