#include "zyl/daemon/writer.hpp"

#include "zyl/daemon/codec.hpp"
#include "zyl/daemon/msg.hpp"

#include <fmt/format.h>

namespace zyl::daemon::broker {

bool ClientWriter::write_encoded(std::string_view frame) {
  auto out = out_.lock_unpoisoned();
  if (!out || (*out)->broken) return false;
  return write_locked(**out, frame);
}

bool ClientWriter::write_encoded_all(std::span<const std::string_view> frames) {
  auto out = out_.lock_unpoisoned();
  if (!out || (*out)->broken) return false;
  Out& o = **out;
  return settle(o, o.half.write_all_pieces(frames) && o.half.flush());
}

bool ClientWriter::write_locked(Out& out, std::string_view frame) {
  return settle(out, codec::write_encoded(out.half, frame).has_value());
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
    if (envelope.kind != "error")
      error_event(connection, fmt::format("{} could not be sent: {}", json::quoted(envelope.kind),
                                          encoded.error().message));
    return;
  }
  connection->write_encoded(*encoded);
}

void error_event(const ClientRef& connection, std::string message) {
  if (message.size() > kMaxErrorText) message = json::excerpt(message, kMaxErrorText);
  send_to_client(connection, msg::error_envelope(std::move(message)));
}

}  // namespace zyl::daemon::broker
