// This process's resident memory, for the tests that weigh what a node
// keeps; the platform's and the daemon's tests share it.
#pragma once

#include <cstddef>
#include <cstdio>

namespace zyl::testsupport {

// From the kernel's count; 0 when it cannot be read.
inline std::size_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 0;
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
  std::fclose(f);
  return kib << 10;
}

}  // namespace zyl::testsupport
