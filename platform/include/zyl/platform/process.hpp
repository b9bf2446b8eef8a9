// Process-wide settings every entry point applies once.
#pragma once

#include <cstdint>

namespace zyl::platform {

// This process's id.
std::uint32_t current_process_id();

// Writes to a closed socket or pipe report EPIPE instead of killing the process.
void ignore_sigpipe();

}  // namespace zyl::platform
