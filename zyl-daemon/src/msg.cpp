// Message records of the broker channel and the builders of their envelopes.
#include "zyl/daemon/msg.hpp"

#include "zyl/proto/base64.hpp"

namespace {

// In the order of SubscribeOutcome::Kind; an integer role is a place here.
constexpr std::array<std::string_view, 4> kOutcomeTags{"controller", "viewer", "busy_controlled", "took_control"};

}  // namespace

namespace zyl::daemon::msg {

// Indexes the table without a bounds check, so kind must hold one of the four enumerators, and a
// new one needs its tag at the same place. The reader below goes the other way, from tag to place.
std::string_view SubscribeOutcome::tag() const { return kOutcomeTags[static_cast<std::size_t>(kind)]; }

frame::Envelope error_envelope(std::string message) {
  return to_envelope("error", ErrorEvent{std::move(message)});
}

// The bytes travel as base64 text. msg_fast.cpp spells out the same envelope by hand, so a change
// to the kind, the fields or their order has to be made there too, or its decoders no longer
// recognise what this builds.
frame::Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq, std::span<const std::uint8_t> data) {
  return to_envelope("output", OutputEvent{session_id, seq, base64::encode(data)});
}

frame::Envelope size_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols) {
  return to_envelope("size", SizeEvent{session_id, rows, cols});
}

// applied_now tells a first application from a repeat: deliver_input passes true only for
// AppliedNow, so a request with a repeated op_id can still be answered, with false.
frame::Envelope applied_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now) {
  return to_envelope("applied", AppliedEvent{session_id, op_id, applied_now});
}

frame::Envelope viewer_evicted_envelope(std::uint64_t session_id) {
  return to_envelope("viewer_evicted", ViewerEvictedEvent{session_id});
}

frame::Envelope displaced_envelope(std::uint64_t session_id, std::string_view by) {
  return to_envelope("displaced", DisplacedEvent{session_id, std::string(by)});
}

frame::Envelope subscribed_envelope(std::uint64_t session_id, SubscribeOutcome outcome) {
  return to_envelope("subscribed", SubscribedReply{session_id, std::move(outcome)});
}

frame::Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered) {
  return to_envelope("endpoint-injected", EndpointInjected{std::string(endpoint), delivered});
}

frame::Envelope exit_envelope(std::uint64_t session_id, std::optional<std::uint32_t> code) {
  std::optional<std::int32_t> signed_code;
  // The conversion wraps modulo 2^32, so 4294967295 goes out as -1 and 0xC0000005 as -1073741819.
  // A missing code stays empty and is not confused with exit code 0.
  if (code) signed_code = static_cast<std::int32_t>(*code);  // same 32 bits
  return to_envelope("exit", ExitEvent{session_id, signed_code});
}

frame::Envelope spawned_envelope(std::uint64_t session_id, std::optional<std::uint32_t> pid) {
  return to_envelope("spawned", Spawned{session_id, pid});
}

frame::Envelope sessions_reply_envelope(const SessionsReply& reply) { return to_envelope("sessions-reply", reply); }

frame::Envelope net_dialed_envelope(std::uint64_t conn_id, std::string remote_id_hex,
                                    std::optional<std::uint64_t> op_id, bool applied_now, json::Value remote_addr) {
  return to_envelope("net-dialed",
                     NetDialed{conn_id, std::move(remote_id_hex), op_id, applied_now, std::move(remote_addr)});
}

// As with output, msg_fast.cpp holds a handwritten copy of this form that must stay in step.
frame::Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq,
                                         std::span<const std::uint8_t> data) {
  return to_envelope("net-stream-data", NetStreamData{stream_id, seq, base64::encode(data)});
}

frame::Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq) {
  return to_envelope("net-stream-eof", NetStreamEof{stream_id, next_seq});
}

frame::Envelope net_presence_envelope(const NetPresenceEvent& event) {
  return to_envelope("net-presence-event", event);
}

}  // namespace zyl::daemon::msg

namespace zyl::json {

using daemon::msg::SubscribedReply;
using daemon::msg::SubscribeOutcome;

// Takes the keys in any order and skips unknown ones. What "by" must look like depends on the
// role, which may come later, so both are judged only after the loop.
ReadResult<SubscribedReply> Codec<SubscribedReply>::read(const Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct SubscribedReply"));
  SubscribedReply out;
  // Needed because 0 is a value the id may hold, so out.session_id cannot show whether the key was
  // seen.
  bool have_id = false;
  // The outcome's keys are set aside and read once the object is done.
  const Value* role = nullptr;
  // Points into v, as role does, so nothing is copied until the kind is known to need it.
  const Value* by = nullptr;
  bool role_twice = false;
  bool by_twice = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    if (key == "session_id") {
      if (have_id) return std::unexpected(duplicate_field(key));
      auto id = json::read<std::uint64_t>(it.value());
      if (!id) return std::unexpected(std::move(id.error()));
      out.session_id = *id;
      have_id = true;
    } else if (key == "role") {
      // The first value stays and a second only sets the flag. The error waits until after the
      // loop, so a missing or bad session_id is reported ahead of it.
      role_twice = role_twice || role != nullptr;
      if (!role) role = &it.value();
    } else if (key == "by") {
      by_twice = by_twice || by != nullptr;
      if (!by) by = &it.value();
    }
  }
  if (!have_id) return std::unexpected(missing_field("session_id"));
  if (!role) return std::unexpected(missing_field("role"));
  if (role_twice) return std::unexpected(duplicate_field("role"));

  // Both accepted forms end as a place in kOutcomeTags: the string "busy_controlled" stops the
  // search at 2, and the number 2 gives the same index.
  std::size_t index = 0;
  if (role->is_string()) {
    const std::string& tag = role->get_ref<const std::string&>();
    while (index < kOutcomeTags.size() && kOutcomeTags[index] != tag) ++index;
    if (index == kOutcomeTags.size()) return std::unexpected(unknown_variant(tag, kOutcomeTags));
  } else if (role->is_number_unsigned() && role->get<std::uint64_t>() < 4) {
    index = static_cast<std::size_t>(role->get<std::uint64_t>());
  } else if (role->is_number_integer()) {
    // Integers left over from the test above: 4 and up, or negative. Fractions, booleans, null and
    // containers go to the type error below.
    return std::unexpected(invalid_value(*role, "variant index 0 <= i < 4"));
  } else {
    return std::unexpected(invalid_type(*role, "variant identifier"));
  }
  // The index is below 4 on every path that gets here, so the cast names a real Kind.
  out.outcome.kind = static_cast<SubscribeOutcome::Kind>(index);
  // For the other kinds "by" is ignored, even when it is doubled or not a string.
  if (out.outcome.kind == SubscribeOutcome::Kind::BusyControlled) {
    if (!by) return std::unexpected(missing_field("by"));
    if (by_twice) return std::unexpected(duplicate_field("by"));
    auto text = json::read<std::string>(*by);
    if (!text) return std::unexpected(std::move(text.error()));
    out.outcome.by = std::move(*text);
  }
  return out;
}

// Writes the role as its tag, never as a number, and "by" only for the kind whose reader demands
// it. Text held in by for another kind is dropped.
Value Codec<SubscribedReply>::write(const SubscribedReply& r) {
  Value o = Value::object();
  push_member(o, "session_id", Value(r.session_id));
  push_member(o, "role", Value(std::string(r.outcome.tag())));
  if (r.outcome.kind == SubscribeOutcome::Kind::BusyControlled) push_member(o, "by", Value(r.outcome.by));
  return o;
}

}  // namespace zyl::json
