// Test helper: a process that can make no new descriptor, for as long as a
// test needs it so.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace zyl::testsupport {

// Lowers the soft limit on descriptors to the lowest free one, so that the
// next descriptor cannot be made; the destructor puts the limit back.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    const int lowest = ::dup(0);
    ::close(lowest);
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoNewDescriptors() { end(); }
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;
  void end() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

}  // namespace zyl::testsupport
