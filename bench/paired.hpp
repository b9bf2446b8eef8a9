// Ratios that hold from run to run. A round trip's cost depends on where its
// two threads run (same core, sibling, other socket), so both sides of a
// ratio run on one fixed placement: the client on one CPU and everything that
// serves it (threads, children) on another. The ratio is the median over many
// interleaved pairs, printed with the pair it came from.
//
// A throughput whose two sides each spread over many threads of their own
// has no such shared cause: one side's swings say nothing about the other's,
// so a pair's ratio carries the noise of both. There the ratio is that of the
// two sides' medians over the same interleaved trials.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

namespace zyl::bench {

// The two CPUs of the placement: the last two this process may use (the
// first ones are where the system puts most of its work).
struct Placement {
  int client = 0;
  int server = 0;
};

inline Placement choose_placement() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  if (cpus.size() < 2) return {cpus.empty() ? 0 : cpus[0], cpus.empty() ? 0 : cpus[0]};
  return {cpus[cpus.size() - 2], cpus[cpus.size() - 1]};
}

// Pins the calling thread; threads and child processes it starts afterwards
// inherit the pin.
inline void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// Pins the calling thread to both CPUs of the placement, for throughput
// ratios whose two sides each run several threads: both get the same two.
inline void pin_to_both(Placement p) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(p.client, &set);
  CPU_SET(p.server, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The pair (ours, reference) whose ratio is the median of all pairs' ratios.
struct MedianPair {
  double ours = 0, reference = 0;
  std::size_t index = 0;  // of the pair in the inputs
  double ratio() const { return ours / reference; }
};

inline MedianPair median_pair(const std::vector<double>& ours, const std::vector<double>& reference) {
  std::vector<std::size_t> idx(std::min(ours.size(), reference.size()));
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::sort(idx.begin(), idx.end(),
            [&](std::size_t a, std::size_t b) { return ours[a] / reference[a] < ours[b] / reference[b]; });
  if (idx.empty()) return {};
  const std::size_t m = idx[idx.size() / 2];
  return {ours[m], reference[m], m};
}

// Each side's median over the same trials.
inline MedianPair median_of_each(const std::vector<double>& ours, const std::vector<double>& reference) {
  return {median(ours), median(reference), 0};
}

}  // namespace zyl::bench
