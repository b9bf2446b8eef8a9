// Shared bits of the runtime tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zyl/platform/runtime.hpp"

namespace zyl::platform::test {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = Runtime::start().value();
};

// Spins (yielding) until pred holds; the ctest timeout is the only limit.
template <class Pred>
void wait_until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

// Sets a promise when destroyed: shows that a task's frame was unwound.
struct Cleanup {
  std::shared_ptr<std::promise<void>> done;
  ~Cleanup() {
    if (done) done->set_value();
  }
};

inline std::shared_ptr<std::promise<void>> make_signal() {
  return std::make_shared<std::promise<void>>();
}

// Standard error redirected into a file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char tmpl[] = "/tmp/zyl-runtime-stderr-XXXXXX";
    fd_ = mkostemp(tmpl, O_CLOEXEC);
    path_ = tmpl;
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 0);
    dup2(fd_, 2);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
    unlink(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void wait_for(const std::string& needle) const {
    wait_until([&] { return text().find(needle) != std::string::npos; });
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace zyl::platform::test
