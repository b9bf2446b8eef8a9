// The broker channel's envelope and Hello records, read and written as JSON.
#include "zyl/daemon/frame.hpp"

#include <fmt/format.h>

namespace zyl::daemon::frame {

const char* role_name(Role r) { return r == Role::Broker ? "Broker" : "Brain"; }

std::string HandshakeError::text() const {
  if (kind == Kind::IncompatibleVersion)
    return fmt::format("peer protocol version {} below minimum supported {}", peer, min_supported);
  return fmt::format("expected peer role {}, got {}", role_name(expected), role_name(got));
}

std::expected<void, HandshakeError> check_hello(const Hello& hello, Role expected) {
  // Only a floor is checked: version 0 is refused with a minimum of 1, while 1 and anything higher
  // passes.
  if (hello.protocol_version < 1)
    return std::unexpected(HandshakeError{HandshakeError::Kind::IncompatibleVersion, hello.protocol_version, 1});
  // Reached only once the version has passed, so a peer wrong in both is reported for its version.
  // text() does not read the 0 and 1 for this kind.
  if (hello.role != expected)
    return std::unexpected(HandshakeError{HandshakeError::Kind::UnexpectedRole, 0, 1, expected, hello.role});
  return {};
}

}  // namespace zyl::daemon::frame
