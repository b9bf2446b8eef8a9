/*
 * Builds throwaway networks out of Linux network namespaces and veth pairs, by running the ip and
 * nft commands, and measures what crosses them. A plain link joins two sides directly or through a
 * third namespace where the delay line process carries the frames; a routed network puts two
 * routers between the sides instead. What was created is recorded in one process-wide state, which
 * teardown undoes, so a caller sets the log first, clears stale namespaces, sets up, measures and
 * tears down. Throughput comes from two readings, one before and one after a transfer, whose
 * difference is then evaluated. A failed setup step ends in die rather than an error value.
 */
#include "link/link.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#ifndef ZYL_DELAYLINE
#define ZYL_DELAYLINE "zyl-delayline"
#endif

namespace zyl::bench::link {

using namespace zyl::bench::xfer;

namespace {

// ---- the namespaces of the run ----

constexpr const char* kPrefix = "zylbench-";

// What a link set up and its teardown must undo; one link at a time.
struct Net {
  fs::path log;
  // Filled by add_namespace in order of creation and emptied by teardown.
  std::vector<std::string> namespaces;
  // -1 means no delay line runs. Code must test for a positive value before signalling it, since
  // kill with -1 reaches every process the caller may signal.
  pid_t delayline = -1;
};
Net& net() {
  // Never deleted, so the state stays usable even while static objects are being destroyed at
  // exit.
  static Net* n = new Net;
  return *n;
}

// CPU seconds of each thread of the delay line (one a direction), from
// /proc, while it still runs.
std::vector<double> thread_cpu_seconds(pid_t pid) {
  std::vector<double> out;
  std::error_code ec;
  // The kernel gives utime and stime in these ticks: at 100 a second, 250 ticks are 2.5 s.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // With the error code given, a process that is already gone yields an empty result instead of an
  // exception here.
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // Fields after the command's closing parenthesis; utime and stime are
    // the 14th and 15th of the line.
    const auto close = stat.rfind(')');
    // The last parenthesis is the one sought, because a command name may itself contain spaces and
    // parentheses.
    if (close == std::string::npos) continue;
    // Skipping the parenthesis and the space after it makes f[0] the line's 3rd field, so the 14th
    // and 15th are f[11] and f[12].
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; rest >> x;) f.push_back(x);
    if (f.size() > 12) out.push_back((std::stod(f[11]) + std::stod(f[12])) / tick);
  }
  return out;
}

// Runs one ip command and dies with the whole command line and the log's last line if it fails, so
// callers check nothing.
void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run(argv, net().log) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    die(cmd + " failed: " + last_line(net().log));
  }
}

void write_sysctl(const Place& p, const std::string& key, const std::string& value) {
  in_place(p, [&] {
    std::ofstream out("/proc/sys/" + key);
    out << value << '\n';
  });
}

}  // namespace

void set_log(const fs::path& log) { net().log = log; }

// Gives the reason namespaces can't be used, or none if they can. Being root is not enough proof
// (a container may still forbid it), so it creates a real one. The probe is deleted at once and
// never enters the list teardown works through.
std::optional<std::string> why_no_namespaces() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  const std::string probe = ns_name("probe");
  if (run({"ip", "netns", "add", probe}, net().log) != 0) return "no network namespaces: " + last_line(net().log);
  (void)run({"ip", "netns", "delete", probe}, net().log);
  return std::nullopt;
}

// Takes one snapshot: bytes the sender has transmitted on link0, CPU time of the delay line's
// threads, and the time. The counters are cumulative, so a reading means something only against
// another from the same link.
Reading read_link(const Place& sender) {
  Reading r;
  // /proc/thread-self/net is the calling thread's namespace, which in_place
  // has set; /proc/net would be the process's.
  in_place(sender, [&] {
    std::ifstream in("/proc/thread-self/net/dev");
    for (std::string line; std::getline(in, line);) {
      const auto colon = line.find(':');
      // The table's heading lines have no colon. Names are padded with spaces on the left, hence a
      // search within the name rather than a comparison.
      if (colon == std::string::npos || line.substr(0, colon).find("link0") == std::string::npos) continue;
      // Eight fields of what was received, then the bytes transmitted.
      std::istringstream f(line.substr(colon + 1));
      long long v[9] = {};
      for (auto& x : v) f >> x;
      r.tx_bytes = v[8];
    }
  });
  // Without a delay line the list stays empty, and carried then finds no thread to compare.
  if (net().delayline > 0) r.line_cpu_s = thread_cpu_seconds(net().delayline);
  r.at = Clock::now();
  return r;
}

// Turns two readings into ratios. If tx_bytes grew by 1,100,000 for a file of 1,000,000 bytes,
// each file byte cost 1.1 on the link. If one thread of the line used 0.9 s of CPU in 1 s of wall
// time and the other 0.2 s, line_busy is 0.9: the busier direction counts, as one saturated thread
// is enough to limit the link.
Carried carried(const Reading& before, const Reading& after, std::uint64_t file_bytes) {
  Carried c;
  const double link_bytes = static_cast<double>(after.tx_bytes - before.tx_bytes);
  c.bytes_per_file_byte = file_bytes > 0 ? link_bytes / static_cast<double>(file_bytes) : 0;
  const double wall = std::chrono::duration<double>(after.at - before.at).count();
  // Threads are paired by position, so lists of different lengths, as when the line ended between
  // the readings, are not compared.
  if (wall > 0 && before.line_cpu_s.size() == after.line_cpu_s.size())
    for (std::size_t i = 0; i < after.line_cpu_s.size(); ++i)
      c.line_busy = std::max(c.line_busy, (after.line_cpu_s[i] - before.line_cpu_s[i]) / wall);
  return c;
}

// Stops the delay line before deleting the namespace its taps live in, and reaps it so that no
// zombie remains. Resetting the state makes a second call do nothing and frees it for the next
// link. Failed deletions are passed over so that the remaining namespaces still get their turn.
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

// Gives names such as "zylbench-4321-a". The process id keeps concurrent runs apart and tells
// remove_stale_namespaces whose namespace it is.
std::string ns_name(const std::string& side) { return kPrefix + std::to_string(::getpid()) + "-" + side; }

namespace {

// Creates a namespace and records it at once, so that teardown covers it even if a later step
// fails. The address is only noted in the Place; the caller assigns it once the interface exists.
Place add_namespace(const std::string& side, const std::string& ip_addr, bool ipv6 = false) {
  const std::string ns = ns_name(side);
  ip({"netns", "add", ns});
  net().namespaces.push_back(ns);
  const Place p{ns, ip_addr};
  if (!ipv6) {
    // The nodes should advertise their IPv4 address alone.
    write_sysctl(p, "net/ipv6/conf/all/disable_ipv6", "1");
    // Interfaces that appear later start from "default", so this has to precede the creation of
    // the links.
    write_sysctl(p, "net/ipv6/conf/default/disable_ipv6", "1");
  } else {
    // Link-local addresses usable at once: neighbour discovery waits for
    // them, and duplicate detection would hold them back a second.
    write_sysctl(p, "net/ipv6/conf/all/accept_dad", "0");
    // The kernel goes by the higher of the "all" value and the interface's own, so both must be 0.
    write_sysctl(p, "net/ipv6/conf/default/accept_dad", "0");
  }
  // Loopback starts out down in a new namespace.
  ip({"-n", ns, "link", "set", "lo", "up"});
  return p;
}

// Waits for the line "ready" from the delay line.
void await_line(int fd, const std::string& want, const std::string& who) {
  std::string got;
  char ch;
  // Reads byte by byte until the text is exactly the wanted line. End of file means the process
  // exited before it was ready; more characters than the wanted word without a match mean it
  // printed something else. Both end in die.
  while (got != want + "\n") {
    const ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || got.size() > want.size()) die(who + " never became ready: " + last_line(net().log));
    got += ch;
  }
}

}  // namespace

// Namespaces a run that was killed outright left behind: ours by name, its
// process gone.
void remove_stale_namespaces() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    // atoi stops at the dash after the digits: "zylbench-4321-a" gives 4321. A name without a
    // number gives 0 and is left alone.
    const pid_t owner = std::atoi(name.c_str() + std::strlen(kPrefix));
    // Signal 0 only asks whether the process exists. ESRCH alone says it is gone; another error,
    // such as EPERM, comes from one still alive.
    if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH)
      (void)run({"ip", "netns", "delete", name}, net().log);
  }
}

std::string read_sysctl(const Place& p, const std::string& key) {
  std::string v;
  in_place(p, [&] {
    std::ifstream in("/proc/sys/" + key);
    std::getline(in, v);
  });
  return v.empty() ? "(unknown)" : v;
}

// Drops about pct of every 100 packets arriving on dev. The draw is 0 to 99, so a pct of 3 drops
// on 0, 1 and 2. The first rule counts all arrivals and the second those dropped; loss_counters
// relies on that order.
void add_loss(const Place& p, const std::string& dev, int pct, const fs::path& dir) {
  const fs::path rules = dir / ("loss-" + p.netns + ".nft");
  {
    // The inner scope closes the file, and so flushes it, before nft reads it.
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
  // A listing from an earlier call must not pass for this one's.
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
  // nft lists rules in their order, so the first counter is arrivals and the second drops. Zeros
  // also stand for a listing that could not be had.
  if (found.size() < 2) return {0, 0};
  return {found[0], found[1]};
}

// The link's namespaces, interfaces, delay line and loss rules.
Sides set_up(const Link& link) {
  Sides s{add_namespace("a", "198.18.0.1"), add_namespace("b", "198.18.0.2")};
  // With no delay wanted, one veth pair joins the sides directly and no delay line is started.
  if (link.rtt_ms == 0) {
    ip({"link", "add", "link0", "netns", s.a.netns, "type", "veth", "peer", "name", "link0", "netns", s.b.netns});
  } else {
    // The middle namespace needs no address, as it only passes frames on: link0 of a, side-a,
    // br-a, tap-a, the delay line, tap-b, br-b, side-b, link0 of b. Each side has its own bridge,
    // so the line is the one way across.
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
    std::vector<std::string> line = {ZYL_DELAYLINE, "tap-a", "tap-b", std::to_string(std::llround(link.rtt_ms * 500))};
    // The line takes both extra arguments or neither. Milliseconds become microseconds: every 50th
    // frame 20 ms late is passed as "50 20000".
    if (link.late_every > 0) {
      line.push_back(std::to_string(link.late_every));
      line.push_back(std::to_string(link.late_ms * 1000));
    }
    auto pid = spawn(at(m, line), net().log, {ready[1], -1});
    ::close(ready[1]);
    // This process has closed its copy of the write end, so a line that exits early shows up as
    // end of file in await_line instead of a wait without end.
    if (!pid) die("the delay line could not start");
    // Recorded before the wait, so that teardown can kill a line that never became ready.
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
std::optional<RoundTrip> ping_ms(const Place& from, const Place& to, const fs::path& dir, int count) {
  const fs::path out = dir / "ping.txt";
  std::error_code ec;
  // Without this, a ping that wrote nothing could be answered with the figures of an earlier call.
  fs::remove(out, ec);
  (void)run(at(from, {"sh", "-c", "ping -n -q -c " + std::to_string(count) + " -i 0.2 -W 2 " + to.ip + " > " + out.string()}), net().log);
  std::ifstream in(out);
  std::stringstream all;
  all << in.rdbuf();
  // Matches ping's closing summary, as in "= 0.045/0.051/0.060/0.005 ms", and takes the first two
  // figures, the minimum and the average. With no reply there is no such summary, so the command's
  // exit status need not be checked.
  static const std::regex rtt("= ([0-9.]+)/([0-9.]+)/");
  std::smatch m;
  const std::string text = all.str();
  if (!std::regex_search(text, m, rtt)) return std::nullopt;
  return RoundTrip{std::stod(m[1]), std::stod(m[2])};
}

// Builds a chain a, r1, r2, b with one IPv4 and one IPv6 subnet per link. A packet from a to b
// goes by a's default route to r1, by r1's static route over the middle link to r2, and from there
// directly to b.
Routed set_up_routed() {
  Routed r;
  r.a = add_namespace("a", "198.18.1.2", true);
  r.b = add_namespace("b", "198.18.2.2", true);
  r.a6 = "2001:2:0:1::2";
  r.b6 = "2001:2:0:2::2";
  // The order matters: add_stranger counts on the first router being the one next to a.
  r.routers = {add_namespace("r1", "198.18.3.1", true), add_namespace("r2", "198.18.3.2", true)};
  const Place &r1 = r.routers[0], &r2 = r.routers[1];
  ip({"link", "add", "side", "netns", r.a.netns, "type", "veth", "peer", "name", "side", "netns", r1.netns});
  ip({"link", "add", "mid", "netns", r1.netns, "type", "veth", "peer", "name", "mid", "netns", r2.netns});
  ip({"link", "add", "side", "netns", r.b.netns, "type", "veth", "peer", "name", "side", "netns", r2.netns});
  // Each link's two ends: namespace, IPv4 and IPv6 address.
  struct End {
    const Place* at;
    std::string dev, v4, v6;
  };
  const End ends[] = {
      {&r.a, "side", "198.18.1.2/24", "2001:2:0:1::2/64"}, {&r1, "side", "198.18.1.1/24", "2001:2:0:1::1/64"},
      {&r1, "mid", "198.18.3.1/24", "2001:2:0:3::1/64"},   {&r2, "mid", "198.18.3.2/24", "2001:2:0:3::2/64"},
      {&r.b, "side", "198.18.2.2/24", "2001:2:0:2::2/64"}, {&r2, "side", "198.18.2.1/24", "2001:2:0:2::1/64"},
  };
  for (const auto& e : ends) {
    ip({"-n", e.at->netns, "addr", "add", e.v4, "dev", e.dev});
    // No duplicate detection: the address is usable at once.
    ip({"-n", e.at->netns, "addr", "add", e.v6, "dev", e.dev, "nodad"});
    ip({"-n", e.at->netns, "link", "set", e.dev, "up"});
  }
  for (const Place* router : {&r1, &r2}) {
    write_sysctl(*router, "net/ipv4/ip_forward", "1");
    write_sysctl(*router, "net/ipv6/conf/all/forwarding", "1");
  }
  // Routes come after the addresses and after the interfaces are up, because a gateway must
  // already be reachable on a connected subnet to be accepted.
  ip({"-n", r.a.netns, "route", "add", "default", "via", "198.18.1.1"});
  ip({"-n", r.a.netns, "-6", "route", "add", "default", "via", "2001:2:0:1::1"});
  ip({"-n", r.b.netns, "route", "add", "default", "via", "198.18.2.1"});
  ip({"-n", r.b.netns, "-6", "route", "add", "default", "via", "2001:2:0:2::1"});
  ip({"-n", r1.netns, "route", "add", "198.18.2.0/24", "via", "198.18.3.2"});
  ip({"-n", r1.netns, "-6", "route", "add", "2001:2:0:2::/64", "via", "2001:2:0:3::2"});
  ip({"-n", r2.netns, "route", "add", "198.18.1.0/24", "via", "198.18.3.1"});
  ip({"-n", r2.netns, "-6", "route", "add", "2001:2:0:1::/64", "via", "2001:2:0:3::1"});
  // Neighbours resolved along the way both ways (IPv6's first takes about
  // a second), so that no datagram of a test waits for them.
  const std::pair<const Place*, std::string> pings[] = {
      {&r.a, r.b.ip}, {&r.b, r.a.ip}, {&r.a, r.b6}, {&r.b, r.a6}};
  for (const auto& [from, to] : pings)
    if (run({"ip", "netns", "exec", from->netns, "ping", "-n", "-q", "-c", "1", "-W", "5", to}, net().log) != 0)
      die("no answer from " + to + " at " + from->netns);
  return r;
}

// Adds a further host on its own link to r1 of a network from set_up_routed, which must still be
// standing. It shares no subnet with a or b, so its traffic to either is routed.
Place add_stranger(const Routed& r) {
  Place s = add_namespace("s", "198.18.4.2", true);
  const Place &r1 = r.routers[0], &r2 = r.routers[1];
  ip({"link", "add", "side", "netns", s.netns, "type", "veth", "peer", "name", "leg", "netns", r1.netns});
  ip({"-n", s.netns, "addr", "add", "198.18.4.2/24", "dev", "side"});
  ip({"-n", s.netns, "addr", "add", "2001:2:0:4::2/64", "dev", "side", "nodad"});
  ip({"-n", r1.netns, "addr", "add", "198.18.4.1/24", "dev", "leg"});
  ip({"-n", r1.netns, "addr", "add", "2001:2:0:4::1/64", "dev", "leg", "nodad"});
  ip({"-n", s.netns, "link", "set", "side", "up"});
  ip({"-n", r1.netns, "link", "set", "leg", "up"});
  ip({"-n", s.netns, "route", "add", "default", "via", "198.18.4.1"});
  ip({"-n", s.netns, "-6", "route", "add", "default", "via", "2001:2:0:4::1"});
  // Only r2 needs a new route back: r1 is connected to the new subnet, and a and b send by their
  // default routes.
  ip({"-n", r2.netns, "route", "add", "198.18.4.0/24", "via", "198.18.3.1"});
  ip({"-n", r2.netns, "-6", "route", "add", "2001:2:0:4::/64", "via", "2001:2:0:3::1"});
  // Checks the routes both ways in each address family before a test depends on them, and resolves
  // the neighbours on the way.
  for (const std::string& to : {r.a.ip, r.b.ip, r.a6, r.b6})
    if (run({"ip", "netns", "exec", s.netns, "ping", "-n", "-q", "-c", "1", "-W", "5", to}, net().log) != 0)
      die("no answer from " + to + " at " + s.netns);
  return s;
}

// Sets both ends of the link between the routers, while the hosts' own links keep theirs. An
// oversized packet thus leaves its sender and meets the limit at a router. Below 1280 the kernel
// gives up IPv6 on the interface.
void set_middle_mtu(const Routed& r, int mtu) {
  for (const auto& router : r.routers) ip({"-n", router.netns, "link", "set", "dev", "mid", "mtu", std::to_string(mtu)});
}

// Keeps the routers from telling senders that a packet was too big, so path MTU discovery by ICMP
// hears nothing. The output hook fits because the routers create these messages themselves rather
// than forward them; other traffic is accepted.
void drop_too_big(const Routed& r, const fs::path& dir) {
  for (const auto& router : r.routers) {
    const fs::path rules = dir / ("too-big-" + router.netns + ".nft");
    {
      std::ofstream out(rules);
      out << "table inet zylbench {\n  chain out {\n    type filter hook output priority filter; policy accept;\n"
          << "    icmp type destination-unreachable icmp code frag-needed drop\n"
          << "    icmpv6 type packet-too-big drop\n  }\n}\n";
    }
    if (run({"ip", "netns", "exec", router.netns, "nft", "-f", rules.string()}, net().log) != 0)
      die("nft failed: " + last_line(net().log));
  }
}

}  // namespace zyl::bench::link
