// Process-wide settings every entry point applies once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zyl::platform {

// This process's id.
std::uint32_t current_process_id();

// A text that differs from one boot of the machine to the next: what a
// process wrote to a file and did not sync reads back the same until then.
// None when the system does not say.
std::optional<std::string> boot_id();

// Writes to a closed socket or pipe report EPIPE instead of killing the process.
void ignore_sigpipe();

// Raises this process's soft limit on open descriptors to its hard limit: a
// server holds several per client (a broker four per session), and the
// common soft limit of 1,024 would stop it at a few hundred. Gives the soft
// limit in force afterwards.
std::uint64_t raise_descriptor_limit();

// Bounds the number of malloc arenas to kMallocArenas, before the threads
// that would each make one start. The C library gives every thread that
// allocates while others do an arena of its own, up to eight per CPU, and
// what a burst freed stays in each: a node's threads handle transfer-sized
// buffers, and its memory grew by hundreds of MiB an hour that sat free.
// An allocator setting of the operator's own (MALLOC_ARENA_MAX,
// GLIBC_TUNABLES) is left as it is.
inline constexpr int kMallocArenas = 2;
void bound_malloc_arenas();

// Gives what the allocator holds free back to the system, from a thread of
// its own started once per process (named kGiveBackThread). The allocator
// itself returns only the free top of an arena, and only past its trim
// threshold; memory freed below memory still in use stayed resident, so that
// what a burst of transfers and sessions freed sat beside the next burst's
// (tens of MiB at a node's peak). The thread trims the arenas when they hold
// more than kFreeKept free and the process's resident memory that is not in
// use grew by more than kFreeKept since its last trim: trimmed pages still
// count as free, so the free count alone would have it trim the same pages
// again and again. It looks every kReturnPeriod while the process works (its
// other threads used 1 % of a CPU or more since the last look) or after it
// trimmed; each look that finds the process idle doubles the wait, up to
// kIdlePeriod, so a node left idle costs a wake-up a minute, and what it
// frees after a quiet spell goes back within about as long as the spell
// lasted. Not under an allocator setting of the operator's own, as above.
inline constexpr std::size_t kFreeKept = std::size_t{8} << 20;
inline constexpr std::chrono::milliseconds kReturnPeriod{1000};
inline constexpr std::chrono::milliseconds kIdlePeriod{64000};
inline constexpr const char* kGiveBackThread = "zyl-give-back";
void return_freed_memory();

}  // namespace zyl::platform
