// The one writer of each brain connection, shared by everyone who writes to that brain.
#include "zyl/daemon/writer.hpp"

#include "zyl/daemon/codec.hpp"
#include "zyl/daemon/msg.hpp"

#include <utility>

#include <fmt/format.h>

namespace zyl::daemon::broker {

// Waits for the lock, unlike write_now. False means the connection is broken, either before this
// call or by it.
bool ClientWriter::write_encoded(std::string_view frame) {
  auto out = out_.lock_unpoisoned();
  if (!out || (*out)->broken) return false;
  return write_locked(**out, frame);
}

// Holds one lock across the whole batch, so no other writer's frame lands between its pieces.
bool ClientWriter::write_encoded_all(std::span<const std::string_view> frames) {
  auto out = out_.lock_unpoisoned();
  if (!out || (*out)->broken) return false;
  Out& o = **out;
  if (!finish_rest(o)) return false;
  return settle(o, o.half.write_all_pieces(frames) && o.half.flush());
}

// Neither waits for the lock nor overtakes a frame still partly sent. If 30 of 100 bytes are
// taken, it returns Started with rest_from 30, and the next write_encoded or write_encoded_all
// sends the other 70 first.
ClientWriter::Now ClientWriter::write_now(const Frame& frame) {
  auto out = out_.try_lock_unpoisoned();
  if (!out || (*out)->broken || (*out)->rest) return Now::Refused;
  Out& o = **out;
  auto sent = o.half.write_now(frame.view().data(), frame.size());
  if (!sent) {
    (void)settle(o, false);
    return Now::Refused;
  }
  if (*sent == frame.size()) return Now::Written;
  if (*sent == 0) return Now::Refused;
  o.rest = frame;
  o.rest_from = *sent;
  return Now::Started;
}

// The caller holds the lock. The unsent tail must go first, or this frame would land inside the
// earlier one.
bool ClientWriter::write_locked(Out& out, std::string_view frame) {
  if (!finish_rest(out)) return false;
  return settle(out, codec::write_encoded(out.half, frame).has_value());
}

bool ClientWriter::finish_rest(Out& out) {
  if (!out.rest) return true;
  // Cleared before the write: a failed tail is not retried, since settle marks the connection
  // broken.
  const Frame frame = std::exchange(out.rest, nullptr);
  const std::string_view tail = frame.view().substr(out.rest_from);
  return settle(out, out.half.write_all(tail.data(), tail.size()).has_value());
}

bool ClientWriter::settle(Out& out, bool written) {
  if (written) return true;
  // The peer may hold half a frame: end the stream there rather than
  // letting a later frame continue it.
  out.broken = true;
  out.half.shutdown_write();
  return false;
}

void send_to_client(const ClientRef& connection, const frame::Envelope& envelope) {
  auto encoded = codec::encode_frame(envelope);
  if (!encoded) {
    // An error envelope that cannot be encoded is dropped, which ends the recursion after one
    // substitute.
    if (envelope.kind != "error") send_to_client(connection, unsent_envelope(envelope.kind, encoded.error()));
    return;
  }
  connection->write_encoded(*encoded);
}

frame::Envelope unsent_envelope(std::string_view kind, const IoError& why) {
  return msg::error_envelope(fmt::format("{} could not be sent: {}", json::quoted(kind), why.message));
}

void error_event(const ClientRef& connection, std::string message) {
  if (message.size() > kMaxErrorText) message = json::excerpt(message, kMaxErrorText);
  send_to_client(connection, msg::error_envelope(std::move(message)));
}

}  // namespace zyl::daemon::broker
