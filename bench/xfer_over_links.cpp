// Files between two nodes over links with a delay and loss, as between
// machines: node A and its sshd in one network namespace, node B and the
// requesting side in another, joined by a link of its own for each row:
//   0ms          a plain veth pair
//   20ms, 80ms   round trip, through a delay line (zyl-delayline) in a third
//                namespace that holds two tap devices, each bridged to one
//                side's veth
//   80ms_loss1   80 ms and 1 % of the frames each way dropped by nftables at
//                the receiving side's link interface
//   lan          0.2 ms round trip, through the delay line
//   lan_reorder  the same, but every 50th frame each way (by count) 20 ms
//                late, behind the frames that followed it, as links that
//                bond, balance or retransmit below IP reorder
// Every address is in 198.18.0.0/15 inside the namespaces this run made
// (IPv6 off there), which it deletes when done, whatever the way out.
//
// For each link: the round trip by ping both ways, the TCP congestion
// control of the namespaces (the TCP and scp references run with it), then
// trials that interleave fetch (A serves, B fetches), scp from A, a TCP copy
// A to B, push (B to A), scp to A and a TCP copy B to A, ours first in every
// other trial; medians, the failed transfers, the loss measured, what each
// copy put on the link per file byte and how busy the delay line was during
// it, and at the end `RATIO link_NAME_{fetch,push}_vs_{scp,tcp}` from the
// medians; with both lan links, `RATIO link_lan_reorder_vs_clean_{fetch,push}`
// (the reordered link's speed over the clean one's, TCP's beside it).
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

#include "link/link.hpp"
#include "paired.hpp"
#include "xfer/run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zyl::bench::xfer;
using namespace zyl::bench::link;
using zyl::bench::median;

const std::vector<Link>& all_links() {
  static const auto* links = new std::vector<Link>{{"0ms", 0, 0},         {"20ms", 20, 0},       {"80ms", 80, 0},
                                                   {"80ms_loss1", 80, 1}, {"lan", 0.2, 0},       {"lan_reorder", 0.2, 0, 50, 20}};
  return *links;
}

// ---- the trials ----

struct Row {
  std::vector<double> fetch, scp_from, tcp_ab, push, scp_to, tcp_ba;  // MB/s, 0 for a failed copy
  // What each copy that completed cost the link (in the order of the copies above, scp left out).
  std::vector<Carried> fetch_link, tcp_ab_link, push_link, tcp_ba_link;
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
    // Counts what the link carried out of `sender` during a copy.
    auto metered = [&](const Place& sender, std::vector<Carried>& into, auto copy) {
      const Reading before = read_link(sender);
      std::optional<double> t = copy();
      if (t) into.push_back(carried(before, read_link(sender), bytes));
      return t;
    };
    auto fetch = [&] { return metered(s.a, row.fetch_link, [&] { return ours(true); }); };
    auto push = [&] { return metered(s.b, row.push_link, [&] { return ours(false); }); };
    auto scp_from = [&] { return reference(time_scp(sshd, sshd.remote(src), scp_fetched.string()), "scp from"); };
    auto scp_to = [&] { return reference(time_scp(sshd, local.string(), sshd.remote(scp_pushed)), "scp to"); };
    auto tcp_to_b = [&] {
      return metered(s.a, row.tcp_ab_link, [&] { return reference(time_tcp(dir, src, tcp_ab, s.b, s.a), "tcp A to B"); });
    };
    auto tcp_to_a = [&] {
      return metered(s.b, row.tcp_ba_link, [&] { return reference(time_tcp(dir, local, tcp_ba, s.a, s.b), "tcp B to A"); });
    };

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
  double fetch = 0, push = 0, tcp_ab = 0, tcp_ba = 0;  // medians, MB/s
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
  // Records carry their data in base64, so a copy of ours puts more bytes on
  // the link than TCP's does for the same file: where the link or the line
  // is the limit, that sets the ratio to TCP.
  auto med = [](const std::vector<Carried>& v, double Carried::*field) {
    std::vector<double> x;
    for (const auto& c : v) x.push_back(c.*field);
    return x.empty() ? 0.0 : median(x);
  };
  const double bf = med(row.fetch_link, &Carried::bytes_per_file_byte),
               bab = med(row.tcp_ab_link, &Carried::bytes_per_file_byte),
               bp = med(row.push_link, &Carried::bytes_per_file_byte),
               bba = med(row.tcp_ba_link, &Carried::bytes_per_file_byte);
  std::printf(
      "link_%s: bytes on the link per file byte (medians): fetch %.2f, tcp A to B %.2f; push %.2f, tcp B to A %.2f; "
      "on the link fetch moved %.2f and push %.2f times the bytes a second of the TCP copy\n",
      link.name.c_str(), bf, bab, bp, bba, ratio(f * bf, tab * bab), ratio(p * bp, tba * bba));
  if (link.rtt_ms > 0)
    std::printf(
        "link_%s: the delay line's busier direction was busy (medians) %.0f %% of a CPU during fetch, %.0f %% during "
        "tcp A to B, %.0f %% during push, %.0f %% during tcp B to A\n",
        link.name.c_str(), 100 * med(row.fetch_link, &Carried::line_busy),
        100 * med(row.tcp_ab_link, &Carried::line_busy), 100 * med(row.push_link, &Carried::line_busy),
        100 * med(row.tcp_ba_link, &Carried::line_busy));
  std::fflush(stdout);
  return {"link_" + link.name, link.loss_pct > 0, ratio(f, sf), ratio(p, st), ratio(f, tab), ratio(p, tba), f, p, tab, tba};
}

std::vector<Link> chosen_links() {
  const char* pick = std::getenv("ZYL_BENCH_LINKS");
  if (!pick || !*pick) return all_links();
  std::vector<Link> out;
  std::stringstream names(pick);
  for (std::string name; std::getline(names, name, ',');) {
    auto it = std::ranges::find(all_links(), name, &Link::name);
    if (it == all_links().end()) die("no link named " + name + " (0ms, 20ms, 80ms, 80ms_loss1, lan, lan_reorder)");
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
  set_log(dir / "net.log");
  on_clean_up([dir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  on_clean_up(teardown);
  remove_stale_namespaces();
  if (auto why = why_no_namespaces()) skip(*why);
  // The serve gate reads the home's node key and access list: a fresh home,
  // and a socket folder of our own, for every process of the run.
  ::setenv("ZYL_HOME", (dir / "home").c_str(), 1);
  ::setenv("ZYL_LOCALSOCK_DIR", (dir / "sock").c_str(), 1);
  std::printf("%d trials per link of %llu MiB files\n", trials, static_cast<unsigned long long>(bytes >> 20));

  std::vector<Ratios> ratios;
  int next_id = 0;
  for (const auto& link : links) {
    const Sides s = set_up(link);
    // The first answer also waits for address resolution across the link.
    (void)ping_ms(s.a, s.b, dir, 1);
    const auto ab = ping_ms(s.a, s.b, dir), ba = ping_ms(s.b, s.a, dir);
    if (!ab || !ba) die("link_" + link.name + ": ping got no answer: " + last_line(dir / "net.log"));
    // A busy machine delays some answers; a line whose quickest answer is
    // far from its setting measures itself, not the transport.
    for (const auto& rtt : {*ab, *ba})
      if (link.rtt_ms > 0 && (rtt.min < 0.9 * link.rtt_ms || rtt.min > 1.25 * link.rtt_ms + 2))
        die("link_" + link.name + ": ping's quickest round trip was " + std::to_string(rtt.min) + " ms, not " +
            std::to_string(link.rtt_ms));
    // The TCP and scp references run with the namespaces' defaults.
    auto tcp_settings = [](const Place& p) {
      std::string t = read_sysctl(p, "net/ipv4/tcp_congestion_control") + ", tcp_rmem " +
                      read_sysctl(p, "net/ipv4/tcp_rmem") + ", tcp_wmem " + read_sysctl(p, "net/ipv4/tcp_wmem");
      std::ranges::replace(t, '\t', ' ');
      return t;
    };
    const std::string tcp_a = tcp_settings(s.a), tcp_b = tcp_settings(s.b);
    std::printf(
        "link_%s: round trip by ping (min/avg) %.2f/%.2f ms A to B, %.2f/%.2f ms B to A; TCP congestion control %s\n",
                link.name.c_str(), ab->min, ab->avg, ba->min, ba->avg,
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
  // A link that reorders should cost about what it costs TCP: a copy takes
  // at most 1.5 times as long as on the clean link.
  auto row = [&](const char* name) { return std::ranges::find(ratios, std::string(name), &Ratios::link); };
  if (auto clean = row("link_lan"), late = row("link_lan_reorder"); clean != ratios.end() && late != ratios.end()) {
    std::printf("link_lan_reorder vs link_lan, speed over the clean link's: tcp A to B %.3f, tcp B to A %.3f\n",
                ratio(late->tcp_ab, clean->tcp_ab), ratio(late->tcp_ba, clean->tcp_ba));
    std::printf("RATIO link_lan_reorder_vs_clean_fetch %.3f >=0.667\n", ratio(late->fetch, clean->fetch));
    std::printf("RATIO link_lan_reorder_vs_clean_push %.3f >=0.667\n", ratio(late->push, clean->push));
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench_entry(argc, argv, "xfer_over_links", bench_main); }
