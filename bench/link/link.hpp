// Links between two network namespaces for the benches and their tests:
// side A at 198.18.0.1 and side B at 198.18.0.2 (IPv6 off in both), joined
// by a plain veth pair or, for a round trip, through zyl-delayline in a
// third namespace that holds two tap devices, each bridged to one side's
// veth; loss comes from nftables at each side's link interface. The
// namespaces are named after this process and deleted by teardown(); one
// link at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "xfer/run.hpp"

namespace zyl::bench::link {

using xfer::Place;
namespace fs = std::filesystem;

struct Link {
  std::string name;     // as in the RATIO lines: link_NAME_...
  double rtt_ms = 0;    // 0: a plain veth pair
  int loss_pct = 0;     // each way
  int late_every = 0;   // each way, every late_every-th frame (by count)...
  int late_ms = 0;      // ...comes this much later than the frames after it
};

struct Sides {
  Place a, b;
};

// Where the commands of the links log what they say.
void set_log(const fs::path& log);
// The name of this process's namespace for `side`.
std::string ns_name(const std::string& side);
// Why this process cannot make the links' namespaces; none when it can.
std::optional<std::string> why_no_namespaces();
// Namespaces a run that was killed outright left behind: ours by name, its
// process gone.
void remove_stale_namespaces();

// The link's namespaces, interfaces and delay line (loss comes apart, from
// add_loss); fatal when a step fails.
Sides set_up(const Link& link);
// Ends the delay line and deletes the namespaces; idempotent.
void teardown();

// Two sides joined by a chain of two routers, each side and each router in
// a namespace of its own, IPv4 and IPv6: side A at 198.18.1.2 and
// 2001:2:0:1::2, side B at 198.18.2.2 and 2001:2:0:2::2, the routers
// between them on 198.18.3.0/24 and 2001:2:0:3::/64 (the middle link,
// "mid" in both). One link at a time, deleted by teardown().
struct Routed {
  Place a, b;
  std::string a6, b6;  // the sides' IPv6 addresses
  std::vector<Place> routers;
};
Routed set_up_routed();
// A third leg on the first router, off the path between the sides: a
// namespace at 198.18.4.2 and 2001:2:0:4::2 whose packets reach both sides.
Place add_stranger(const Routed& r);
// Sets the MTU of both ends of the routed link's middle link.
void set_middle_mtu(const Routed& r, int mtu);
// The routers send no ICMP "fragmentation needed" or "packet too big": the
// middle link silently drops what it cannot carry.
void drop_too_big(const Routed& r, const fs::path& dir);

// Drops pct % of the frames that come in on `dev` at p, counting them.
void add_loss(const Place& p, const std::string& dev, int pct, const fs::path& dir);
// Frames that came in on the link and those of them dropped.
std::pair<long long, long long> loss_counters(const Place& p, const fs::path& dir);

// The round trips ping measured from `from` to `to`, in ms; none when no
// answer came.
struct RoundTrip {
  double min = 0, avg = 0;
};
std::optional<RoundTrip> ping_ms(const Place& from, const Place& to, const fs::path& dir, int count = 5);
std::string read_sysctl(const Place& p, const std::string& key);
// What one copy cost the link: the bytes that left `sender` on it (frames
// with their headers; a GSO or TSO batch on a plain veth counts its headers
// once), and how busy the delay line's busier direction was (a share of a CPU;
// near 1 the line, not the transport, is the limit). Read before and after
// the copy; only what lies between counts.
struct Reading {
  long long tx_bytes = 0;
  std::vector<double> line_cpu_s;  // per direction; empty without a delay line
  xfer::Clock::time_point at;
};
Reading read_link(const Place& sender);
struct Carried {
  double bytes_per_file_byte = 0;
  double line_busy = 0;            // 0 without a delay line
};
Carried carried(const Reading& before, const Reading& after, std::uint64_t file_bytes);

}  // namespace zyl::bench::link
