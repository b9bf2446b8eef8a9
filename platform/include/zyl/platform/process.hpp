// Process-wide settings every entry point applies once.
#pragma once

namespace zyl::platform {

// Writes to a closed socket or pipe report EPIPE instead of killing the process.
void ignore_sigpipe();

}  // namespace zyl::platform
