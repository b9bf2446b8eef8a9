// Atomic replacement of a small store document against the raw sequence it
// is built on (open with O_TRUNC, write, close, rename), interleaved in
// rounds so that both see the same disk and cache state; p50 of single
// operations. Also prints the durable path, the exchanging form of the
// transfer progress files and update_info for reference.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zyl/store/atomic.hpp"
#include "zyl/store/info.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Each way of replacing a file gets its own vector of single-operation times, and the medians are
// compared at the end. main makes a throwaway folder, seeds the document for update_info, runs the
// rounds, then times the durable writes by themselves. With 20 rounds, the raw, plain and
// exchanging writes collect 4000 samples each, and update_info, at 50 a round, 1000.
constexpr int kRounds = 20;
constexpr int kPerRound = 200;
constexpr int kDurableOps = 100;

const std::string kContent =
    R"({"id":"i","started":"2024-01-01T00:00:00Z","pid":4242,"session_id":"s-1","state":"running",)"
    R"("cwd":"/home/user/project","last_active_ms":1700000000000,"driven_by":"brain"})";

// Both paths must be on one file system, as rename cannot cross to another. There is no fsync, so
// this baseline pays nothing for durability; a short write aborts like any other error.
void raw_replace(const fs::path& target, const fs::path& tmp) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  if (::write(fd, kContent.data(), kContent.size()) != static_cast<ssize_t>(kContent.size()))
    std::abort();
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) std::abort();
}

// Appends to out, so later rounds add to earlier samples. The end time is read before push_back
// runs, which keeps a growing vector out of the figure.
template <class F>
void time_into(std::vector<double>& out, int n, F&& f) {
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    f();
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

// Takes a copy because nth_element reorders it. v must not be empty; with an even count this is
// the upper middle, index 2000 of 4000.
double p50(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "zyl-bench-store-XXXXXX").string();
  // mkdtemp writes the final name into tmpl itself, so dir can only be built after it.
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir(tmpl);
  const fs::path raw_target = dir / "raw.json", raw_tmp = dir / "raw.json.tmp";
  const fs::path target = dir / "doc.json";
  const fs::path progress = dir / "progress.json";
  const fs::path perch = dir / "perch";
  fs::create_directories(perch);
  if (!zyl::store::atomic::write_atomic(perch / "info.json", kContent)) return 1;

  std::vector<double> raw, atomic, info, frequent;
  for (int round = 0; round < kRounds; ++round) {
    time_into(raw, kPerRound, [&] { raw_replace(raw_target, raw_tmp); });
    time_into(atomic, kPerRound, [&] {
      if (!zyl::store::atomic::write_atomic(target, kContent)) std::abort();
    });
    time_into(frequent, kPerRound, [&] {
      if (!zyl::store::atomic::write_atomic(progress, kContent, zyl::store::atomic::kFrequent)) std::abort();
    });
    time_into(info, kPerRound / 4, [&] {
      // kContent has no viewer_count, so the first update counts from 0 and sets 1.
      auto r = zyl::store::info::update_info(
          perch, [](zyl::store::InfoJson& i) { i.viewer_count = i.viewer_count.value_or(0) + 1; });
      if (!r) std::abort();
    });
  }
  std::vector<double> durable;
  time_into(durable, kDurableOps, [&] {
    if (!zyl::store::atomic::write_atomic(target, kContent, zyl::store::atomic::kDurable))
      std::abort();
  });

  const double raw50 = p50(raw), atomic50 = p50(atomic);
  std::printf("raw open/write/close/rename p50: %.2f us\n", raw50);
  std::printf("write_atomic p50: %.2f us\n", atomic50);
  std::printf("write_atomic exchanging names (transfer progress) p50: %.2f us\n", p50(frequent));
  std::printf("update_info p50: %.2f us (%.2fx raw)\n", p50(info), p50(info) / raw50);
  std::printf("write_atomic durable p50: %.2f us\n", p50(durable));
  // These are times, so lower is better: 12 us against 10 us gives 1.20. The bound is only printed
  // and does not change the exit code.
  std::printf("RATIO atomic_replace_vs_raw %.2f <=1.5\n", atomic50 / raw50);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
