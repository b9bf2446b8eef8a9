// Marker lines on standard error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zyl::platform {

// Writes the text to standard error in one write call, so that lines written
// by different threads never interleave. Failures are ignored.
void write_stderr(std::string_view text);

// While alive, this process's standard error goes into a temporary file, so
// that tests can read the marker lines written meanwhile. One at a time.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written to standard error since the capture began.
  std::string text() const;

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace zyl::platform
