// What a subscriber asks of a session: to watch it, to control it, or to
// control it even from a current controller. A subscribe without an intent
// asks for control.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "zyl/proto/json.hpp"

namespace zyl::net {

enum class AttachIntent { Viewer, Control, Take };

inline constexpr AttachIntent kDefaultAttachIntent = AttachIntent::Control;

// "viewer", "control", "take".
std::string_view attach_intent_name(AttachIntent intent);

}  // namespace zyl::net

namespace zyl::json {
template <>
struct Variants<net::AttachIntent> {
  static constexpr std::array<std::pair<net::AttachIntent, std::string_view>, 3> all{{
      {net::AttachIntent::Viewer, "viewer"},
      {net::AttachIntent::Control, "control"},
      {net::AttachIntent::Take, "take"},
  }};
};
}  // namespace zyl::json
