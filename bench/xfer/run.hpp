// What the transfer benches share: child processes, a transfer between two
// node processes (each node and each brain a process of its own), sshd and
// scp, a plain TCP copy, and the files they move. Each process may run in a
// network namespace of the run (a Place), the bench itself staying where it
// started.
//
// A bench's main is bench_entry: the bench runs itself in the child modes
// below, each of which ends with status 0 when its
// part went as it should and says why not on standard error otherwise.
//   --netns NS ARGV...                    ARGV in network namespace NS
//   --node NAME ROOT BIND                 a node (network host and broker) on socket NAME,
//                                         bound to loopback ("loopback") or every address ("any")
//   --serve NAME ROOT PROGRESS KIND BYTES A's brain: serves one transfer, which must end
//                                         as KIND ("sent" or "received") of BYTES
//   --fetch NAME ADDR FROM TO ID PROGRESS BYTES
//   --push NAME ADDR FROM TO ID PROGRESS BYTES
//                                         B's brain: dials ADDR and moves one file
//   --tcp-recv TO                         accepts one connection on descriptor 3 and
//                                         writes what it reads to TO, synced
//   --tcp-send FROM IP PORT               sends FROM to IP:PORT over descriptor 3, a TCP socket
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zyl::bench::xfer {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kBlock = 1u << 20;

// The bench's name in what it prints.
void set_name(std::string name);
// Registered by the bench: runs at exit after the processes of this file
// are stopped (namespaces of the bench go there).
void on_clean_up(std::function<void()> f);
// Stops every node and sshd started here, runs the bench's clean-up and
// removes the run's folder. Idempotent.
void clean_up();
[[noreturn]] void die(const std::string& what);
[[noreturn]] void skip(const std::string& why);
double seconds_since(Clock::time_point t0);

// ---- child processes ----

struct SpawnFds {
  int out = -1;  // standard output, else the log
  int fd3 = -1;  // handed over as descriptor 3
};
// Starts argv with standard input from /dev/null and its outputs appended to
// `log`; none when it cannot start.
std::optional<pid_t> spawn(const std::vector<std::string>& argv, const fs::path& log, SpawnFds fds = {});
struct Reaped {
  bool ok = false;   // exited with status 0
  long rss_mib = 0;  // its peak resident memory
  double cpu_s = 0;  // user and system time
};
Reaped reap(pid_t pid);
// The exit status of argv run to its end (-1 when a signal ended it); none
// when it could not start.
std::optional<int> run(const std::vector<std::string>& argv, const fs::path& log);
std::string last_line(const fs::path& log);
const std::string& self_exe();

// A transfer bench's main: runs the child mode argv names, or else
// bench_main under the bench's name, with clean_up at any exit (an error, a
// skip, SIGINT, SIGTERM or SIGHUP included).
int bench_entry(int argc, char** argv, std::string name, int (*bench_main)());

// ---- places ----

// Where a process runs: a network namespace (empty: the bench's own) and
// the IPv4 address it has there.
struct Place {
  std::string netns;
  std::string ip = "127.0.0.1";
};
// argv to run `argv` at `p`.
std::vector<std::string> at(const Place& p, std::vector<std::string> argv);
// Runs f with the calling thread in p's namespace (sockets it makes stay
// there), then back.
void in_place(const Place& p, const std::function<void()>& f);

// ---- sshd and scp ----

struct Sshd {
  fs::path dir;
  Place server, client;
  int port = 0;

  fs::path log() const { return dir / "scp.log"; }
  std::string remote(const fs::path& p) const { return server.ip + ":" + p.string(); }
  // scp run at the client's place.
  std::vector<std::string> scp(const std::string& from, const std::string& to) const;
};
// sshd in the foreground at `server`, with keys and configuration of its own
// under dir, for scp run at `client`; skips the bench when it cannot serve a
// copy.
Sshd start_sshd(const fs::path& dir, const Place& server = {}, const Place& client = {});
// Stops the sshd start_sshd started, if it runs.
void stop_sshd();
// Seconds of one scp; none when it failed.
std::optional<double> time_scp(const Sshd& s, const std::string& from, const std::string& to);

// ---- transfers ----

struct Peaks {
  long node_a = 0, node_b = 0, brain_a = 0, brain_b = 0;
  void take(const Peaks& o);
};
// CPU seconds of each process of one transfer.
struct Cpu {
  double node_a = 0, node_b = 0, brain_a = 0, brain_b = 0;
};
struct Timed {
  double seconds = 0;
  Peaks peaks;
  Cpu cpu;
  bool ok = true;  // false: the transfer failed, as `failure` says
  bool timed_out = false;  // failed: not done within its limit
  std::string failure;
  bool served_ok = true;  // A's brain ended as it should (even when B's did not)
  std::string addr;       // A's address as its net-status gave it, which B dialed
};
// One transfer between two fresh node processes, A at `a` and B at `b`: A's
// brain serves, B's brain requests with `mode` ("--fetch" or "--push") and
// `args` after its node's name and A's address. With a `limit`, a transfer
// that failed or had not ended by then comes back as failed; without one, a
// failure ends the bench.
Timed run_transfer(const fs::path& dir, int id, const std::string& mode, const std::string& kind, std::uint64_t bytes,
                   const fs::path& root, const std::vector<std::string>& args, const Place& a = {},
                   const Place& b = {}, std::optional<std::chrono::seconds> limit = std::nullopt);

// Seconds of one plain TCP copy of `from` to `to`, the receiver at `recv`
// and the sender at `send`; none when it failed.
std::optional<double> time_tcp(const fs::path& dir, const fs::path& from, const fs::path& to, const Place& recv = {},
                               const Place& send = {});

// ---- files ----

void write_source(const fs::path& p, std::uint64_t bytes);
// Block by block, so that checking adds nothing to the peak memory.
bool same_file(const fs::path& a, const fs::path& b);
// ---- trials ----

// Runs the copies of one trial, each group in its order when ours come first
// (ours first in each group) and in the reverse order otherwise, so that
// what runs before a copy alternates from trial to trial. Our commit syncs
// the file it wrote and scp does not, so the pages scp left dirty would be
// written back during whichever copy runs next: every copy starts with
// nothing dirty.
void interleave(bool ours_first, const std::vector<std::vector<std::function<void()>>>& groups);

}  // namespace zyl::bench::xfer
