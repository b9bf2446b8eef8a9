// Files between two nodes over links with a delay and loss, as between
// machines: node A and its sshd in one network namespace, node B and the
// requesting side in another, joined by a link of its own for each row:
//   0ms          a plain veth pair
//   20ms, 80ms   round trip, through a delay line (zyl-delayline) in a third
//                namespace that holds two tap devices, each bridged to one
//                side's veth
//   80ms_loss1   80 ms and 1 % of the frames each way dropped by nftables at
//                the receiving side's link interface
// Every address is in 198.18.0.0/15 inside the namespaces this run made
// (IPv6 off there), which it deletes when done, whatever the way out.
//
// For each link: the round trip by ping both ways, the TCP congestion
// control of the namespaces (the TCP and scp references run with it), then
// trials that interleave fetch (A serves, B fetches), scp from A, a TCP copy
// A to B, push (B to A), scp to A and a TCP copy B to A, ours first in every
// other trial; medians, the failed transfers, the loss measured, and at the
// end `RATIO link_NAME_{fetch,push}_vs_{scp,tcp}` from the medians.
//
// ZYL_BENCH_LINKS picks links by name (comma-separated, e.g. "80ms_loss1");
// ZYL_BENCH_TRIALS sets trials per link (3); ZYL_BENCH_MIB the file size
// (16); ZYL_BENCH_TRANSFER_LIMIT_S when one transfer counts as failed (30;
// scp takes some 5 s for 16 MiB over the lossy link).
// Without root, network namespaces, tap devices or nftables it prints why it
// skipped and exits 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "paired.hpp"
#include "xfer/run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zyl::bench::xfer;
using zyl::bench::median;

#ifndef ZYL_DELAYLINE
#define ZYL_DELAYLINE "zyl-delayline"
#endif

struct Link {
  std::string name;  // as in the RATIO lines: link_NAME_...
  int rtt_ms = 0;    // 0: a plain veth pair
  int loss_pct = 0;  // each way
};

const std::vector<Link>& all_links() {
  static const auto* links = new std::vector<Link>{{"0ms", 0, 0}, {"20ms", 20, 0}, {"80ms", 80, 0}, {"80ms_loss1", 80, 1}};
  return *links;
}

// ---- the namespaces of the run ----

constexpr const char* kPrefix = "zylbench-";

// What a link set up and its teardown must undo; one link at a time.
struct Net {
  fs::path log;
  std::vector<std::string> namespaces;
  pid_t delayline = -1;
};
Net& net() {
  static Net* n = new Net;
  return *n;
}

// CPU seconds of each thread of the delay line (one a direction), from
// /proc, while it still runs.
std::vector<double> thread_cpu_seconds(pid_t pid) {
  std::vector<double> out;
  std::error_code ec;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // Fields after the command's closing parenthesis; utime and stime are
    // the 14th and 15th of the line.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; rest >> x;) f.push_back(x);
    if (f.size() > 12) out.push_back((std::stod(f[11]) + std::stod(f[12])) / tick);
  }
  return out;
}

// How busy the delay line was: a direction near 100 % of a CPU is the link's
// limit, not the transport's.
void report_delayline(const std::string& link, Clock::time_point since) {
  const pid_t pid = net().delayline;
  if (pid <= 0) return;
  const double wall = seconds_since(since);
  std::string busy;
  for (double s : thread_cpu_seconds(pid)) {
    char b[32];
    std::snprintf(b, sizeof b, "%s%.0f %%", busy.empty() ? "" : ", ", 100.0 * s / wall);
    busy += b;
  }
  std::printf("link_%s: the delay line's two directions were busy %s of a CPU over the row\n", link.c_str(),
              busy.c_str());
}

void teardown() {
  auto& n = net();
  if (n.delayline > 0) {
    ::kill(n.delayline, SIGKILL);
    (void)reap(n.delayline);
    n.delayline = -1;
  }
  for (const auto& ns : n.namespaces) (void)run({"ip", "netns", "delete", ns}, n.log);
  n.namespaces.clear();
}

void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run(argv, net().log) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    die(cmd + " failed: " + last_line(net().log));
  }
}

std::string ns_name(const std::string& side) { return kPrefix + std::to_string(::getpid()) + "-" + side; }

// Namespaces a run that was killed outright left behind: ours by name, its
// process gone.
void remove_stale_namespaces(const fs::path& log) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    const pid_t owner = std::atoi(name.c_str() + std::strlen(kPrefix));
    if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH)
      (void)run({"ip", "netns", "delete", name}, log);
  }
}

void write_sysctl(const Place& p, const std::string& key, const std::string& value) {
  in_place(p, [&] {
    std::ofstream out("/proc/sys/" + key);
    out << value << '\n';
  });
}

std::string read_sysctl(const Place& p, const std::string& key) {
  std::string v;
  in_place(p, [&] {
    std::ifstream in("/proc/sys/" + key);
    std::getline(in, v);
  });
  return v.empty() ? "(unknown)" : v;
}

Place add_namespace(const std::string& side, const std::string& ip_addr) {
  const std::string ns = ns_name(side);
  ip({"netns", "add", ns});
  net().namespaces.push_back(ns);
  const Place p{ns, ip_addr};
  // The nodes should advertise their IPv4 address alone.
  write_sysctl(p, "net/ipv6/conf/all/disable_ipv6", "1");
  write_sysctl(p, "net/ipv6/conf/default/disable_ipv6", "1");
  ip({"-n", ns, "link", "set", "lo", "up"});
  return p;
}

// Waits for the line "ready" from the delay line.
void await_line(int fd, const std::string& want, const std::string& who) {
  std::string got;
  char ch;
  while (got != want + "\n") {
    const ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || got.size() > want.size()) die(who + " never became ready: " + last_line(net().log));
    got += ch;
  }
}

void add_loss(const Place& p, const std::string& dev, int pct, const fs::path& dir) {
  const fs::path rules = dir / ("loss-" + p.netns + ".nft");
  {
    std::ofstream out(rules);
    out << "table inet zylbench {\n  chain pre {\n    type filter hook prerouting priority raw; policy accept;\n"
        << "    iifname \"" << dev << "\" counter\n"
        << "    iifname \"" << dev << "\" numgen random mod 100 < " << pct << " counter drop\n  }\n}\n";
  }
  if (run(at(p, {"nft", "-f", rules.string()}), net().log) != 0) die("nft failed: " + last_line(net().log));
}

// Frames that came in on the link and those of them dropped, from the
// counters of add_loss.
std::pair<long long, long long> loss_counters(const Place& p, const fs::path& dir) {
  const fs::path out = dir / "nft-list.txt";
  std::error_code ec;
  fs::remove(out, ec);
  if (run(at(p, {"sh", "-c", "nft list table inet zylbench > " + out.string()}), net().log) != 0) return {0, 0};
  std::ifstream in(out);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  static const std::regex counter("counter packets ([0-9]+)");
  std::vector<long long> found;
  for (std::sregex_iterator it(text.begin(), text.end(), counter), end; it != end; ++it)
    found.push_back(std::stoll((*it)[1]));
  if (found.size() < 2) return {0, 0};
  return {found[0], found[1]};
}

struct Sides {
  Place a, b;
};

// The link's namespaces, interfaces, delay line and loss rules.
Sides set_up(const Link& link) {
  Sides s{add_namespace("a", "198.18.0.1"), add_namespace("b", "198.18.0.2")};
  if (link.rtt_ms == 0) {
    ip({"link", "add", "link0", "netns", s.a.netns, "type", "veth", "peer", "name", "link0", "netns", s.b.netns});
  } else {
    const Place m = add_namespace("m", "");
    ip({"link", "add", "link0", "netns", s.a.netns, "type", "veth", "peer", "name", "side-a", "netns", m.netns});
    ip({"link", "add", "link0", "netns", s.b.netns, "type", "veth", "peer", "name", "side-b", "netns", m.netns});
    for (const char* side : {"a", "b"}) {
      const std::string tap = std::string("tap-") + side, br = std::string("br-") + side;
      ip({"-n", m.netns, "tuntap", "add", "dev", tap, "mode", "tap"});
      ip({"-n", m.netns, "link", "add", br, "type", "bridge"});
      ip({"-n", m.netns, "link", "set", tap, "master", br});
      ip({"-n", m.netns, "link", "set", std::string("side-") + side, "master", br});
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) die("pipe");
    // Half the round trip each way.
    auto pid = spawn(at(m, {ZYL_DELAYLINE, "tap-a", "tap-b", std::to_string(link.rtt_ms * 500)}), net().log,
                     {ready[1], -1});
    ::close(ready[1]);
    if (!pid) die("the delay line could not start");
    net().delayline = *pid;
    await_line(ready[0], "ready", "the delay line");
    ::close(ready[0]);
    for (const char* dev : {"tap-a", "tap-b", "br-a", "br-b", "side-a", "side-b"})
      ip({"-n", m.netns, "link", "set", dev, "up"});
  }
  ip({"-n", s.a.netns, "addr", "add", s.a.ip + "/24", "dev", "link0"});
  ip({"-n", s.b.netns, "addr", "add", s.b.ip + "/24", "dev", "link0"});
  ip({"-n", s.a.netns, "link", "set", "link0", "up"});
  ip({"-n", s.b.netns, "link", "set", "link0", "up"});
  return s;
}

// The average round trip ping measured from `from` to `to`, in ms; none
// when no answer came.
std::optional<double> ping_ms(const Place& from, const Place& to, const fs::path& dir, int count = 5) {
  const fs::path out = dir / "ping.txt";
  std::error_code ec;
  fs::remove(out, ec);
  (void)run(at(from, {"sh", "-c", "ping -n -q -c " + std::to_string(count) + " -i 0.2 -W 2 " + to.ip + " > " + out.string()}), net().log);
  std::ifstream in(out);
  std::stringstream all;
  all << in.rdbuf();
  static const std::regex rtt("= [0-9.]+/([0-9.]+)/");
  std::smatch m;
  const std::string text = all.str();
  if (!std::regex_search(text, m, rtt)) return std::nullopt;
  return std::stod(m[1]);
}

// ---- the trials ----

struct Row {
  std::vector<double> fetch, scp_from, tcp_ab, push, scp_to, tcp_ba;  // MB/s, 0 for a failed copy
  int fetch_failed = 0, push_failed = 0, reference_failed = 0;
};

int env_int(const char* var, int fallback, int least) {
  if (const char* t = std::getenv(var); t && *t) return std::max(least, std::atoi(t));
  return fallback;
}

Row run_link(const Link& link, const Sides& s, const Sshd& sshd, const fs::path& dir, std::uint64_t bytes,
             int trials, int& next_id) {
  const fs::path root = dir / "root";
  const std::string src_name = "src.bin";
  const fs::path src = root / src_name, local = dir / "local.bin";
  write_source(src, bytes);
  fs::copy_file(src, local, fs::copy_options::overwrite_existing);
  const fs::path fetched = dir / "fetched.bin", scp_fetched = dir / "scp-fetched.bin", tcp_ab = dir / "tcp-ab.bin",
                 pushed = root / "pushed.bin", scp_pushed = dir / "scp-pushed.bin", tcp_ba = dir / "tcp-ba.bin";
  auto remove_copies = [&] {
    std::error_code ec;
    for (const auto& p : {fetched, scp_fetched, tcp_ab, pushed, scp_pushed, tcp_ba}) fs::remove(p, ec);
  };
  auto mbps = [&](std::optional<double> t) { return t ? static_cast<double>(bytes) / *t / 1e6 : 0.0; };
  Row row;
  const int first_id = next_id;
  for (int i = 0; i < trials; ++i) {
    remove_copies();
    auto ours = [&](bool fetch) {
      const int id = next_id++;
      const std::string tag = std::to_string(id);
      const std::vector<std::string> args =
          fetch ? std::vector<std::string>{src_name, fetched.string(), "f" + tag, (dir / "progress-b").string()}
                : std::vector<std::string>{local.string(), "pushed.bin", "p" + tag, (dir / "progress-b").string()};
      const Timed t = run_transfer(dir, id, fetch ? "--fetch" : "--push", fetch ? "sent" : "received", bytes, root,
                                   args, s.a, s.b, std::chrono::seconds(env_int("ZYL_BENCH_TRANSFER_LIMIT_S", 30, 1)));
      if (id == first_id) std::printf("link_%s: B dials A at %s\n", link.name.c_str(), t.addr.c_str());
      // A serving side that reported success for a copy whose requester
      // failed (rather than ran out of time) is a fault of its own.
      if (!t.ok)
        std::printf("  %s %d failed: %s%s\n", fetch ? "fetch" : "push", i + 1, t.failure.c_str(),
                    t.served_ok && !t.timed_out ? " (and the serving side reported success)" : "");
      return t.ok ? std::optional<double>(t.seconds) : std::nullopt;
    };
    auto reference = [&](std::optional<double> t, const char* what) {
      if (!t) {
        std::printf("  %s %d failed\n", what, i + 1);
        ++row.reference_failed;
      }
      return t;
    };
    auto fetch = [&] { return ours(true); };
    auto push = [&] { return ours(false); };
    auto scp_from = [&] { return reference(time_scp(sshd, sshd.remote(src), scp_fetched.string()), "scp from"); };
    auto scp_to = [&] { return reference(time_scp(sshd, local.string(), sshd.remote(scp_pushed)), "scp to"); };
    auto tcp_to_b = [&] { return reference(time_tcp(dir, src, tcp_ab, s.b, s.a), "tcp A to B"); };
    auto tcp_to_a = [&] { return reference(time_tcp(dir, local, tcp_ba, s.a, s.b), "tcp B to A"); };

    std::optional<double> f, p, sf, st, tab, tba;
    interleave(i % 2 == 1, {{[&] { f = fetch(); }, [&] { sf = scp_from(); }, [&] { tab = tcp_to_b(); }},
                            {[&] { p = push(); }, [&] { st = scp_to(); }, [&] { tba = tcp_to_a(); }}});
    if (f && !same_file(src, fetched)) die("the fetched file differs from its source");
    if (p && !same_file(local, pushed)) die("the pushed file differs from its source");
    if (tab && !same_file(src, tcp_ab)) die("the TCP copy differs from its source");
    if (!f) ++row.fetch_failed;
    if (!p) ++row.push_failed;
    row.fetch.push_back(mbps(f));
    row.scp_from.push_back(mbps(sf));
    row.tcp_ab.push_back(mbps(tab));
    row.push.push_back(mbps(p));
    row.scp_to.push_back(mbps(st));
    row.tcp_ba.push_back(mbps(tba));
    std::printf(
        "link_%s trial %d: fetch %.2f MB/s, scp from %.2f, tcp A to B %.2f; push %.2f, scp to %.2f, tcp B to A "
        "%.2f\n",
        link.name.c_str(), i + 1, mbps(f), mbps(sf), mbps(tab), mbps(p), mbps(st), mbps(tba));
    std::fflush(stdout);
  }
  remove_copies();
  std::error_code ec;
  fs::remove(src, ec);
  fs::remove(local, ec);
  return row;
}

struct Ratios {
  std::string link;
  bool lossy = false;
  double fetch_scp = 0, push_scp = 0, fetch_tcp = 0, push_tcp = 0;
};

double ratio(double ours, double reference) { return reference > 0 ? ours / reference : 0; }

Ratios report(const Link& link, const Row& row) {
  const double f = median(row.fetch), sf = median(row.scp_from), tab = median(row.tcp_ab), p = median(row.push),
               st = median(row.scp_to), tba = median(row.tcp_ba);
  std::printf(
      "link_%s over %zu trials (medians, MB/s): fetch %.2f, scp from %.2f, tcp A to B %.2f; push %.2f, scp to "
      "%.2f, tcp B to A %.2f; failed: %d of %zu fetches, %d of %zu pushes, %d references\n",
      link.name.c_str(), row.fetch.size(), f, sf, tab, p, st, tba, row.fetch_failed, row.fetch.size(),
      row.push_failed, row.push.size(), row.reference_failed);
  std::fflush(stdout);
  return {"link_" + link.name, link.loss_pct > 0, ratio(f, sf), ratio(p, st), ratio(f, tab), ratio(p, tba)};
}

std::vector<Link> chosen_links() {
  const char* pick = std::getenv("ZYL_BENCH_LINKS");
  if (!pick || !*pick) return all_links();
  std::vector<Link> out;
  std::stringstream names(pick);
  for (std::string name; std::getline(names, name, ',');) {
    auto it = std::ranges::find(all_links(), name, &Link::name);
    if (it == all_links().end()) die("no link named " + name + " (0ms, 20ms, 80ms, 80ms_loss1)");
    out.push_back(*it);
  }
  return out;
}

bool have(const std::string& program) {
  return run({"sh", "-c", "command -v " + program}, "/dev/null") == 0;
}

int bench_main() {
  const auto links = chosen_links();
  const int trials = env_int("ZYL_BENCH_TRIALS", 3, 1);
  const std::uint64_t bytes = static_cast<std::uint64_t>(env_int("ZYL_BENCH_MIB", 16, 1)) << 20;
  if (::geteuid() != 0) skip("needs root for network namespaces");
  for (const char* p : {"ip", "ping", "scp"})
    if (!have(p)) skip(std::string(p) + " is not installed");
  const bool lossy = std::ranges::any_of(links, [](const Link& l) { return l.loss_pct > 0; });
  const bool delayed = std::ranges::any_of(links, [](const Link& l) { return l.rtt_ms > 0; });
  if (lossy && !have("nft")) skip("nft is not installed (nftables)");
  if (delayed && !fs::exists("/dev/net/tun")) skip("no /dev/net/tun for the delay line");

  const fs::path dir = fs::temp_directory_path() / ("zyl-bench-links-" + std::to_string(::getpid()));
  fs::create_directories(dir / "root");
  fs::create_directories(dir / "sock");
  net().log = dir / "net.log";
  on_clean_up([dir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  on_clean_up(teardown);
  remove_stale_namespaces(net().log);
  {
    // Can this machine make a namespace at all?
    const std::string probe = ns_name("probe");
    if (run({"ip", "netns", "add", probe}, net().log) != 0) skip("no network namespaces: " + last_line(net().log));
    (void)run({"ip", "netns", "delete", probe}, net().log);
  }
  // The serve gate reads the home's node key and access list: a fresh home,
  // and a socket folder of our own, for every process of the run.
  ::setenv("ZYL_HOME", (dir / "home").c_str(), 1);
  ::setenv("ZYL_LOCALSOCK_DIR", (dir / "sock").c_str(), 1);
  std::printf("%d trials per link of %llu MiB files\n", trials, static_cast<unsigned long long>(bytes >> 20));

  std::vector<Ratios> ratios;
  int next_id = 0;
  for (const auto& link : links) {
    const auto row_start = Clock::now();
    const Sides s = set_up(link);
    // The first answer also waits for address resolution across the link.
    (void)ping_ms(s.a, s.b, dir, 1);
    const auto ab = ping_ms(s.a, s.b, dir), ba = ping_ms(s.b, s.a, dir);
    if (!ab || !ba) die("link_" + link.name + ": ping got no answer: " + last_line(net().log));
    // A line that is late by more than a busy machine explains measures
    // itself, not the transport.
    for (double rtt : {*ab, *ba})
      if (link.rtt_ms > 0 && (rtt < 0.9 * link.rtt_ms || rtt > 1.5 * link.rtt_ms + 5))
        die("link_" + link.name + ": ping measured a round trip of " + std::to_string(rtt) + " ms, not " +
            std::to_string(link.rtt_ms));
    // The TCP and scp references run with the namespaces' defaults.
    auto tcp_settings = [](const Place& p) {
      std::string t = read_sysctl(p, "net/ipv4/tcp_congestion_control") + ", tcp_rmem " +
                      read_sysctl(p, "net/ipv4/tcp_rmem") + ", tcp_wmem " + read_sysctl(p, "net/ipv4/tcp_wmem");
      std::ranges::replace(t, '\t', ' ');
      return t;
    };
    const std::string tcp_a = tcp_settings(s.a), tcp_b = tcp_settings(s.b);
    std::printf("link_%s: round trip by ping %.2f ms A to B, %.2f ms B to A; TCP congestion control %s\n",
                link.name.c_str(), *ab, *ba,
                tcp_a == tcp_b ? (tcp_a + " (A and B)").c_str() : (tcp_a + " (A), " + tcp_b + " (B)").c_str());
    std::fflush(stdout);
    if (link.loss_pct > 0) {
      add_loss(s.a, "link0", link.loss_pct, dir);
      add_loss(s.b, "link0", link.loss_pct, dir);
    }
    const Sshd sshd = start_sshd(dir / "ssh", s.a, s.b);
    const Row row = run_link(link, s, sshd, dir, bytes, trials, next_id);
    if (link.loss_pct > 0) {
      for (const auto* p : {&s.a, &s.b}) {
        const auto [in, dropped] = loss_counters(*p, dir);
        std::printf("link_%s: %s dropped %lld of %lld frames that came in (%.2f %%)\n", link.name.c_str(),
                    p == &s.a ? "A" : "B", dropped, in, in > 0 ? 100.0 * static_cast<double>(dropped) / in : 0.0);
      }
    }
    report_delayline(link.name, row_start);
    ratios.push_back(report(link, row));
    stop_sshd();
    teardown();
  }
  // The ratios last. Without loss our copies should beat scp by half and
  // keep up with plain TCP.
  for (const auto& r : ratios) {
    std::printf("RATIO %s_fetch_vs_scp %.3f >=1.5\n", r.link.c_str(), r.fetch_scp);
    std::printf("RATIO %s_push_vs_scp %.3f >=1.5\n", r.link.c_str(), r.push_scp);
    std::printf("RATIO %s_fetch_vs_tcp %.3f%s\n", r.link.c_str(), r.fetch_tcp, r.lossy ? "" : " >=0.9");
    std::printf("RATIO %s_push_vs_tcp %.3f%s\n", r.link.c_str(), r.push_tcp, r.lossy ? "" : " >=0.9");
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench_entry(argc, argv, "xfer_over_links", bench_main); }
