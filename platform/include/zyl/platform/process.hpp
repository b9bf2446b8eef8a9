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

}  // namespace zyl::platform
