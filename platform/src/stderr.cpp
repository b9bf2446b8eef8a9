// Marker lines on standard error written in one call each, and the capture tests read them through.
#include "zyl/platform/stderr.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "zyl/proto/fatal.hpp"

namespace zyl::platform {

void write_stderr(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  // One call in practice; a short write (a full pipe, a signal) carries on.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

StderrCapture::StderrCapture() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zyl-stderr-XXXXXX";
  file_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (file_ < 0) fatal("stderr capture: cannot create a temporary file");
  ::unlink(tmpl.c_str());
  saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0 || ::dup2(file_, STDERR_FILENO) < 0) fatal("stderr capture: cannot redirect standard error");
}

StderrCapture::~StderrCapture() {
  if (saved_ >= 0) {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  if (file_ >= 0) ::close(file_);
}

std::string StderrCapture::text() const {
  std::string out;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(file_, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return out;
}

}  // namespace zyl::platform
