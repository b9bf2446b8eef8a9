// Files between two nodes on loopback as they are deployed: each node a
// process of its own, each brain a process of its own on its node's local
// socket. A fetch (B's brain dials A and fetches while A's brain serves) and
// a push (B's brain pushes to A's root), against scp of the same file from
// and to an sshd of our own on 127.0.0.1 (a free port, throwaway host and
// user keys, no system service touched), and against one plain TCP
// connection on loopback written to disk with an fsync at the end, the floor
// of any copy.
//
// Every transfer gets two fresh node processes. A side's time runs from the
// start of the requesting process (our brain, scp, the TCP receiver) until
// every process of the copy has exited; the serving brain is up and waiting
// before it starts, as sshd is. Trials interleave the five copies, ours
// first in every other trial, each started with nothing dirty. Prints MB/s
// of each, the peak resident memory of each node and brain process (from
// the kernel's account of each child when it is reaped) and the CPU time of
// each, for 256 MiB and for 1 GiB, and from the 256 MiB trials `RATIO fetch_vs_scp`, `push_vs_scp`
// (ratios of the medians) and `fetch_vs_tcp`.
// ZYL_BENCH_TRIALS and ZYL_BENCH_TRIALS_1G set the trial counts (7 and 3);
// ZYL_BENCH_TRIALS_1G=0 skips the 1 GiB row.
// When sshd or scp cannot run here it prints why and exits 0.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "paired.hpp"
#include "xfer/run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zyl::bench::xfer;

double time_scp_or_die(const Sshd& s, const std::string& from, const std::string& to) {
  auto t = time_scp(s, from, to);
  if (!t) die("scp failed: " + last_line(s.log()));
  return *t;
}

double time_tcp_or_die(const fs::path& dir, const fs::path& from, const fs::path& to) {
  auto t = time_tcp(dir, from, to);
  if (!t) die("the TCP copy failed: " + last_line(dir / "tcp.log"));
  return *t;
}

struct Row {
  std::vector<double> fetch, scp_from, tcp, push, scp_to;  // MB/s
  Peaks fetch_peaks, push_peaks;
  std::vector<Cpu> fetch_cpu, push_cpu;
};

struct Run {
  const Sshd& sshd;
  fs::path dir;
  fs::path root() const { return dir / "root"; }
  int next_id = 0;
};

Row run_row(Run& r, std::uint64_t bytes, const std::string& label, int trials, int order_offset) {
  const std::string src_name = "src-" + label + ".bin";
  const fs::path src = r.root() / src_name, local = r.dir / ("local-" + label + ".bin");
  write_source(src, bytes);
  fs::copy_file(src, local, fs::copy_options::overwrite_existing);
  const fs::path fetched = r.dir / "fetched.bin", scp_fetched = r.dir / "scp-fetched.bin",
                 tcp_copied = r.dir / "tcp.bin", pushed = r.root() / "pushed.bin",
                 scp_pushed = r.dir / "scp-pushed.bin";
  auto remove_copies = [&] {
    for (const auto& p : {fetched, scp_fetched, tcp_copied, pushed, scp_pushed}) fs::remove(p);
  };
  auto mbps = [&](double s) { return static_cast<double>(bytes) / s / 1e6; };
  Row row;
  for (int i = 0; i < trials; ++i) {
    const bool ours_first = (i + order_offset) % 2 == 1;
    remove_copies();
    auto fetch = [&] {
      const int id = r.next_id++;
      return run_transfer(r.dir, id, "--fetch", "sent", bytes, r.root(),
                          {src_name, fetched.string(), "f" + std::to_string(id), (r.dir / "progress-b").string()});
    };
    auto push = [&] {
      const int id = r.next_id++;
      return run_transfer(r.dir, id, "--push", "received", bytes, r.root(),
                          {local.string(), "pushed.bin", "p" + std::to_string(id), (r.dir / "progress-b").string()});
    };
    auto scp_from = [&] { return time_scp_or_die(r.sshd, r.sshd.remote(src), scp_fetched.string()); };
    auto scp_to = [&] { return time_scp_or_die(r.sshd, local.string(), r.sshd.remote(scp_pushed)); };
    auto tcp = [&] { return time_tcp_or_die(r.dir, src, tcp_copied); };

    Timed f, p;
    double s_from = 0, s_to = 0, s_tcp = 0;
    interleave(ours_first, {{[&] { f = fetch(); }, [&] { s_from = scp_from(); }, [&] { s_tcp = tcp(); }},
                            {[&] { p = push(); }, [&] { s_to = scp_to(); }}});
    if (!same_file(src, fetched)) die("the fetched file differs from its source");
    if (!same_file(local, pushed)) die("the pushed file differs from its source");
    if (!same_file(src, tcp_copied)) die("the TCP copy differs from its source");
    row.fetch.push_back(mbps(f.seconds));
    row.scp_from.push_back(mbps(s_from));
    row.tcp.push_back(mbps(s_tcp));
    row.push.push_back(mbps(p.seconds));
    row.scp_to.push_back(mbps(s_to));
    row.fetch_peaks.take(f.peaks);
    row.fetch_cpu.push_back(f.cpu);
    row.push_cpu.push_back(p.cpu);
    row.push_peaks.take(p.peaks);
    std::printf(
        "%s trial %d: fetch %.0f MB/s, scp from %.0f MB/s, tcp %.0f MB/s; push %.0f MB/s, scp to %.0f MB/s\n",
        label.c_str(), i + 1, mbps(f.seconds), mbps(s_from), mbps(s_tcp), mbps(p.seconds), mbps(s_to));
    std::fflush(stdout);
  }
  remove_copies();
  fs::remove(src);
  fs::remove(local);
  return row;
}

void report_row(const std::string& label, const Row& row) {
  using zyl::bench::median;
  const double f = median(row.fetch), sf = median(row.scp_from), t = median(row.tcp), p = median(row.push),
               st = median(row.scp_to);
  std::printf(
      "%s over %zu trials (medians): fetch %.0f MB/s, scp from %.0f MB/s, tcp %.0f MB/s; push %.0f MB/s, scp to "
      "%.0f MB/s; fetch/scp %.2f, push/scp %.2f, fetch/tcp %.2f\n",
      label.c_str(), row.fetch.size(), f, sf, t, p, st, f / sf, p / st, f / t);
  const auto& fp = row.fetch_peaks;
  const auto& pp = row.push_peaks;
  std::printf(
      "%s peak resident memory (largest over its trials): fetch: sending node %ld MiB, receiving node %ld MiB, "
      "serving brain %ld MiB, fetching brain %ld MiB; push: receiving node %ld MiB, sending node %ld MiB, "
      "serving brain %ld MiB, pushing brain %ld MiB\n",
      label.c_str(), fp.node_a, fp.node_b, fp.brain_a, fp.brain_b, pp.node_a, pp.node_b, pp.brain_a, pp.brain_b);
  // Where the work goes, which a busy machine does not blur as it does times.
  auto cpu = [](const std::vector<Cpu>& v, double Cpu::*m) {
    std::vector<double> x;
    for (const auto& c : v) x.push_back(c.*m);
    return median(x);
  };
  std::printf(
      "%s CPU seconds per transfer (medians): fetch: sending node %.2f, receiving node %.2f, serving brain %.2f, "
      "fetching brain %.2f; push: receiving node %.2f, sending node %.2f, serving brain %.2f, pushing brain %.2f\n",
      label.c_str(), cpu(row.fetch_cpu, &Cpu::node_a), cpu(row.fetch_cpu, &Cpu::node_b),
      cpu(row.fetch_cpu, &Cpu::brain_a), cpu(row.fetch_cpu, &Cpu::brain_b), cpu(row.push_cpu, &Cpu::node_a),
      cpu(row.push_cpu, &Cpu::node_b), cpu(row.push_cpu, &Cpu::brain_a), cpu(row.push_cpu, &Cpu::brain_b));
  std::fflush(stdout);
}

void report_ratios(const Row& row) {
  using zyl::bench::median;
  std::printf("RATIO fetch_vs_scp %.3f >=1.5\n", median(row.fetch) / median(row.scp_from));
  std::printf("RATIO push_vs_scp %.3f >=1.5\n", median(row.push) / median(row.scp_to));
  std::printf("RATIO fetch_vs_tcp %.3f >=0.7\n", median(row.fetch) / median(row.tcp));
  std::fflush(stdout);
}

int trials_from(const char* var, int fallback) {
  if (const char* t = std::getenv(var)) return std::max(0, std::atoi(t));
  return fallback;
}

int bench_main() {
  const int trials = std::max(1, trials_from("ZYL_BENCH_TRIALS", 7));
  const int trials_1g = trials_from("ZYL_BENCH_TRIALS_1G", 3);
  const fs::path dir = fs::temp_directory_path() / ("zyl-bench-xfer-" + std::to_string(::getpid()));
  fs::create_directories(dir / "root");
  fs::create_directories(dir / "sock");
  on_clean_up([dir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  // The serve gate reads the home's node key and access list: a fresh home,
  // and a socket folder of our own, for every process of the run.
  ::setenv("ZYL_HOME", (dir / "home").c_str(), 1);
  ::setenv("ZYL_LOCALSOCK_DIR", (dir / "sock").c_str(), 1);
  const Sshd sshd = start_sshd(dir / "ssh");
  Run r{sshd, dir};
  const Row small = run_row(r, 256ull << 20, "256 MiB", trials, 0);
  report_row("256 MiB", small);
  if (trials_1g > 0) report_row("1 GiB", run_row(r, 1ull << 30, "1 GiB", trials_1g, 1));
  // The ratios last, from the 256 MiB trials.
  report_ratios(small);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench_entry(argc, argv, "xfer_vs_scp", bench_main); }
