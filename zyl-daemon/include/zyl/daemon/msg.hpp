// Message records of the broker channel and the builders of the envelopes
// that carry them.
//
// Each record travels as the payload of an Envelope whose kind names the
// message. Read any of them with json::read<T>(payload) and turn one into a
// payload with to_payload(). Session-side records (this header) write an
// absent optional as null and never leave a key out; the network records
// (msg_net.hpp, included below) leave absent optionals out. On read, a
// missing optional and a null one are alike, a defaulted key holding null
// fails, unknown keys are skipped, a known key given twice fails, and the
// array form of the values in key order reads too.
//
// The hot events "output" and "net-stream-data" also have a one-pass codec
// without a JSON tree: msg_fast.hpp (included below).
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zyl/daemon/frame.hpp"
#include "zyl/net/attach.hpp"
#include "zyl/proto/fatal.hpp"
#include "zyl/proto/json.hpp"

namespace zyl::daemon::msg {

using net::AttachIntent;

// ---- "error" ----

struct ErrorEvent {
  std::string message;
  bool operator==(const ErrorEvent&) const = default;
};

// ---- session requests, replies and events ----

struct SpawnReq {
  std::string program;
  std::vector<std::string> args;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::string endpoint;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // ordered by name
  std::optional<std::string> translation_binary;
  bool operator==(const SpawnReq&) const = default;
};

struct Spawned {
  std::uint64_t session_id = 0;
  std::optional<std::uint32_t> pid;
  bool operator==(const Spawned&) const = default;
};

struct SubscribeReq {
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  AttachIntent intent = net::kDefaultAttachIntent;
  std::optional<std::string> by;
  bool operator==(const SubscribeReq&) const = default;
};

// The answer of the subscribe rules. Written flat into the "subscribed"
// object as `role` (the tag) and, for BusyControlled only, `by`.
struct SubscribeOutcome {
  enum class Kind { Controller, Viewer, BusyControlled, TookControl };
  Kind kind = Kind::Controller;
  std::string by;  // BusyControlled only: the controller's identity or "viewer cap reached"

  static SubscribeOutcome controller() { return {Kind::Controller, {}}; }
  static SubscribeOutcome viewer() { return {Kind::Viewer, {}}; }
  static SubscribeOutcome busy_controlled(std::string by) { return {Kind::BusyControlled, std::move(by)}; }
  static SubscribeOutcome took_control() { return {Kind::TookControl, {}}; }

  // "controller", "viewer", "busy_controlled", "took_control".
  std::string_view tag() const;
  bool operator==(const SubscribeOutcome&) const = default;
};

// Read from an object only (never from an array).
struct SubscribedReply {
  std::uint64_t session_id = 0;
  SubscribeOutcome outcome;
  bool operator==(const SubscribedReply&) const = default;
};

struct UnsubscribeReq {
  std::uint64_t session_id = 0;
  bool operator==(const UnsubscribeReq&) const = default;
};

struct InputReq {
  std::uint64_t session_id = 0;
  std::string data_b64;  // any text; the operation decodes it
  std::optional<std::uint64_t> op_id;
  bool ack = true;
  bool operator==(const InputReq&) const = default;
};

struct AppliedEvent {
  std::uint64_t session_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
  bool operator==(const AppliedEvent&) const = default;
};

struct ResizeReq {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const ResizeReq&) const = default;
};

struct SizeEvent {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const SizeEvent&) const = default;
};

struct KillReq {
  std::uint64_t session_id = 0;
  bool operator==(const KillReq&) const = default;
};

struct ExitEvent {
  std::uint64_t session_id = 0;
  std::optional<std::int32_t> code;  // the terminal's unsigned code, same bits
  bool operator==(const ExitEvent&) const = default;
};

struct OutputEvent {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
  bool operator==(const OutputEvent&) const = default;
};

struct DisplacedEvent {
  std::uint64_t session_id = 0;
  std::string by;
  bool operator==(const DisplacedEvent&) const = default;
};

struct ViewerEvictedEvent {
  std::uint64_t session_id = 0;
  bool operator==(const ViewerEvictedEvent&) const = default;
};

struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;
  bool operator==(const SessionInfo&) const = default;
};

struct SessionsReply {
  std::vector<SessionInfo> sessions;
  bool operator==(const SessionsReply&) const = default;
};

struct EndpointInputReq {
  std::string endpoint;
  std::string data_b64;
  bool operator==(const EndpointInputReq&) const = default;
};

struct EndpointInjected {
  std::string endpoint;
  bool delivered = false;
  bool operator==(const EndpointInjected&) const = default;
};

}  // namespace zyl::daemon::msg

namespace zyl::json {

#define ZYL_SESSION_RECORD(T, ...)                               \
  template <>                                                    \
  struct Record<daemon::msg::T> {                                \
    using R = daemon::msg::T;                                    \
    static constexpr std::string_view name = #T;                 \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };

ZYL_SESSION_RECORD(ErrorEvent, required("message", &R::message))
ZYL_SESSION_RECORD(SpawnReq, required("program", &R::program), defaulted("args", &R::args),
                   required("rows", &R::rows), required("cols", &R::cols), defaulted("endpoint", &R::endpoint),
                   optional("cwd", &R::cwd), defaulted("env", &R::env),
                   optional("translation_binary", &R::translation_binary))
ZYL_SESSION_RECORD(Spawned, required("session_id", &R::session_id), optional("pid", &R::pid))
ZYL_SESSION_RECORD(SubscribeReq, required("session_id", &R::session_id), required("from_seq", &R::from_seq),
                   defaulted("intent", &R::intent), optional("by", &R::by))
ZYL_SESSION_RECORD(UnsubscribeReq, required("session_id", &R::session_id))
ZYL_SESSION_RECORD(InputReq, required("session_id", &R::session_id), required("data_b64", &R::data_b64),
                   optional("op_id", &R::op_id), defaulted("ack", &R::ack))
ZYL_SESSION_RECORD(AppliedEvent, required("session_id", &R::session_id), required("op_id", &R::op_id),
                   defaulted("applied_now", &R::applied_now))
ZYL_SESSION_RECORD(ResizeReq, required("session_id", &R::session_id), required("rows", &R::rows),
                   required("cols", &R::cols))
ZYL_SESSION_RECORD(SizeEvent, required("session_id", &R::session_id), required("rows", &R::rows),
                   required("cols", &R::cols))
ZYL_SESSION_RECORD(KillReq, required("session_id", &R::session_id))
ZYL_SESSION_RECORD(ExitEvent, required("session_id", &R::session_id), optional("code", &R::code))
ZYL_SESSION_RECORD(OutputEvent, required("session_id", &R::session_id), required("seq", &R::seq),
                   required("data_b64", &R::data_b64))
ZYL_SESSION_RECORD(DisplacedEvent, required("session_id", &R::session_id), required("by", &R::by))
ZYL_SESSION_RECORD(ViewerEvictedEvent, required("session_id", &R::session_id))
ZYL_SESSION_RECORD(SessionInfo, required("session_id", &R::session_id), defaulted("endpoint", &R::endpoint),
                   defaulted("resume_seq", &R::resume_seq), optional("controller_by", &R::controller_by))
ZYL_SESSION_RECORD(SessionsReply, defaulted("sessions", &R::sessions))
ZYL_SESSION_RECORD(EndpointInputReq, required("endpoint", &R::endpoint), required("data_b64", &R::data_b64))
ZYL_SESSION_RECORD(EndpointInjected, required("endpoint", &R::endpoint), required("delivered", &R::delivered))

#undef ZYL_SESSION_RECORD

// `session_id`, then the outcome's `role` and fields in the same object.
template <>
struct Codec<daemon::msg::SubscribedReply> {
  static ReadResult<daemon::msg::SubscribedReply> read(const Value& v);
  static Value write(const daemon::msg::SubscribedReply& r);
};

}  // namespace zyl::json

#include "zyl/daemon/msg_net.hpp"

namespace zyl::daemon::msg {

// The record's name in texts for people ("OutputEvent").
template <class T>
constexpr std::string_view record_name() {
  if constexpr (std::is_same_v<T, SubscribedReply>) return "SubscribedReply";
  else return json::Record<T>::name;
}

// The record as a payload value, keys in declaration order. Cannot fail in
// practice; should it, the calling thread ends with "<Name> serializes".
template <class T>
json::Value to_payload(const T& record) {
  try {
    return json::write(record);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    zyl::fatal(std::string(record_name<T>()) + " serializes");
  }
}

// An Envelope (protocol_version 1) of `kind` carrying the record.
template <class T>
frame::Envelope to_envelope(std::string kind, const T& record) {
  return frame::Envelope::make(std::move(kind), to_payload(record));
}

// ---- builders of the session replies and events ----

// "error" {message}.
frame::Envelope error_envelope(std::string message);
// "output" {session_id, seq, data_b64}; the hot path is encode_output_event_frame.
frame::Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq, std::span<const std::uint8_t> data);
// "size" {session_id, rows, cols}.
frame::Envelope size_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols);
// "applied" {session_id, op_id, applied_now}.
frame::Envelope applied_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now);
// "viewer_evicted" {session_id}.
frame::Envelope viewer_evicted_envelope(std::uint64_t session_id);
// "displaced" {session_id, by}.
frame::Envelope displaced_envelope(std::uint64_t session_id, std::string_view by);
// "subscribed" {session_id, role[, by]}.
frame::Envelope subscribed_envelope(std::uint64_t session_id, SubscribeOutcome outcome);
// "endpoint-injected" {endpoint, delivered}.
frame::Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered);
// "exit" {session_id, code}: the terminal's unsigned code is written as the
// signed 32-bit number with the same bits; none is written as null.
frame::Envelope exit_envelope(std::uint64_t session_id, std::optional<std::uint32_t> code);
// "spawned" {session_id, pid}.
frame::Envelope spawned_envelope(std::uint64_t session_id, std::optional<std::uint32_t> pid);
// "sessions-reply" {sessions}.
frame::Envelope sessions_reply_envelope(const SessionsReply& reply);

}  // namespace zyl::daemon::msg

#include "zyl/daemon/msg_fast.hpp"
