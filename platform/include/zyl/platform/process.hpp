// Process-wide settings every entry point applies once.
#pragma once

#include <cstdint>

namespace zyl::platform {

// This process's id.
std::uint32_t current_process_id();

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

}  // namespace zyl::platform
