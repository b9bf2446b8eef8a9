// The unit of the broker channel and the one-way handshake record.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "zyl/proto/json.hpp"

namespace zyl::daemon::frame {

// kind tells the receiver which record to read from payload, so payload stays a generic JSON value
// until then.
struct Envelope {
  std::uint32_t protocol_version = 1;
  std::string kind;
  json::Value payload;  // keeps its members' order on the wire

  static Envelope make(std::string kind, json::Value payload) {
    return Envelope{1, std::move(kind), std::move(payload)};
  }
  // Copies the whole payload tree, so the cost grows with the message.
  Envelope clone() const { return *this; }
};

enum class Role { Broker, Brain };
// The role's name in messages for people: "Broker", "Brain".
const char* role_name(Role r);

struct Hello {
  std::uint32_t protocol_version = 1;
  Role role = Role::Brain;

  static Hello make(Role r) { return Hello{1, r}; }
};

// kind decides which fields count: a Broker hello where Brain was expected gives UnexpectedRole
// with got = Broker, while peer and min_supported keep their defaults and mean nothing.
struct HandshakeError {
  enum class Kind { IncompatibleVersion, UnexpectedRole } kind;
  std::uint32_t peer = 0;           // IncompatibleVersion
  std::uint32_t min_supported = 1;  // IncompatibleVersion
  Role expected = Role::Brain;      // UnexpectedRole
  Role got = Role::Brain;           // UnexpectedRole

  std::string text() const;
};

// expected is the role the peer must claim, not the caller's own.
std::expected<void, HandshakeError> check_hello(const Hello& hello, Role expected);

}  // namespace zyl::daemon::frame

namespace zyl::json {
template <>
struct Variants<daemon::frame::Role> {
  // The lowercase wire spellings, separate from role_name's capitalised ones; a new Role needs an
  // entry here and a larger array size.
  static constexpr std::array<std::pair<daemon::frame::Role, std::string_view>, 2> all{
      {{daemon::frame::Role::Broker, "broker"}, {daemon::frame::Role::Brain, "brain"}}};
};
template <>
struct Record<daemon::frame::Envelope> {
  using T = daemon::frame::Envelope;
  static constexpr std::string_view name = "Envelope";
  // Order matters: keys are written in this order and the array form is read by it.
  static constexpr auto fields = std::make_tuple(required("protocol_version", &T::protocol_version),
                                                 required("kind", &T::kind), optional("payload", &T::payload));
};
template <>
struct Record<daemon::frame::Hello> {
  using T = daemon::frame::Hello;
  static constexpr std::string_view name = "Hello";
  // Both keys are required, so a hello without a role fails to read instead of passing as the
  // default Brain.
  static constexpr auto fields =
      std::make_tuple(required("protocol_version", &T::protocol_version), required("role", &T::role));
};
}  // namespace zyl::json
