#include "zyl/daemon/session.hpp"

namespace zyl::daemon::broker {

void take_controller(Session& session) { session.controller.reset(); }

void publish_viewer_count(Session&) {}

std::optional<std::string> controller_by(const Session& session) {
  if (!session.controller) return std::nullopt;
  return session.controller->by;
}

std::uint64_t resume_seq(const Session&) { return 0; }

bool is_controller(const Session& session, const ClientRef& connection) {
  return session.controller && session.controller->conn == connection;
}

msg::SessionInfo session_info(const std::string& endpoint, std::uint64_t session_id, const SharedSession& session) {
  auto s = session->lock(kSessionPoisoned);
  return msg::SessionInfo{session_id, endpoint, resume_seq(*s), controller_by(*s)};
}

}  // namespace zyl::daemon::broker
