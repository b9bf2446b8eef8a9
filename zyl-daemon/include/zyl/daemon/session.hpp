// The broker's session table. Lock order: the table, then one session, then
// a connection's ClientWriter.
//
// This is the part of the table that the broker core needs (listing and the
// clean-up of a connection); output, backlog and the subscriber machinery
// hang off Session and its slots.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "zyl/daemon/msg.hpp"
#include "zyl/daemon/writer.hpp"
#include "zyl/proto/guarded.hpp"

namespace zyl::daemon::broker {

inline constexpr const char* kSessionTablePoisoned = "session table lock poisoned";
inline constexpr const char* kSessionPoisoned = "session lock poisoned";

struct ControllerSlot {
  ClientRef conn;
  std::optional<std::string> by;  // none for the brain that spawned the session
};

struct ViewerSlot {
  ClientRef conn;
};

struct Session {
  std::uint64_t id = 0;
  std::string endpoint;
  std::optional<ControllerSlot> controller;
  std::map<std::uint64_t, ViewerSlot> viewers;
};

using SharedSession = std::shared_ptr<Guarded<Session>>;

struct SessionEntry {
  std::string endpoint;
  SharedSession session;
};

using SessionMap = std::map<std::uint64_t, std::shared_ptr<SessionEntry>>;
using SessionTable = Guarded<SessionMap>;

// All of these run with the session locked by the caller.
void take_controller(Session& session);
void publish_viewer_count(Session& session);
std::optional<std::string> controller_by(const Session& session);
std::uint64_t resume_seq(const Session& session);
bool is_controller(const Session& session, const ClientRef& connection);

// Locks the session and describes it for "sessions-reply".
msg::SessionInfo session_info(const std::string& endpoint, std::uint64_t session_id, const SharedSession& session);

}  // namespace zyl::daemon::broker
