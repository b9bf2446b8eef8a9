// Attach intents of a session subscriber, read from and written to JSON.
#include "zyl/net/attach.hpp"

namespace zyl::net {

std::string_view attach_intent_name(AttachIntent intent) {
  return json::variant_name(intent).value_or("control");
}

}  // namespace zyl::net
