// The broker channel's local socket and its one-way handshake: a brain sends
// one "hello" frame carrying its Hello; the broker checks it and answers
// nothing.
#pragma once

#include <string_view>

#include "zyl/daemon/codec.hpp"
#include "zyl/daemon/frame.hpp"
#include "zyl/platform/localsock.hpp"
#include "zyl/proto/error.hpp"

namespace zyl::daemon::transport {

using Listener = platform::localsock::Listener;
using Stream = platform::localsock::Stream;
using RecvHalf = platform::localsock::RecvHalf;
using SendHalf = platform::localsock::SendHalf;

IoResult<Listener> bind(std::string_view name);
IoResult<Stream> connect(std::string_view name);

// The "hello" envelope of a role, as send_hello writes it.
frame::Envelope hello_envelope(frame::Role role);
// Checks a received first frame; InvalidData with the handshake's texts.
IoResult<frame::Hello> check_hello_envelope(const frame::Envelope& envelope, frame::Role expected);

template <codec::ByteWriter S>
IoStatus send_hello(S& stream, frame::Role role) {
  return codec::write_frame(stream, hello_envelope(role));
}

template <codec::ByteReader S>
IoResult<frame::Hello> read_hello(S& stream, frame::Role expected) {
  auto env = codec::read_frame(stream);
  if (!env) return std::unexpected(std::move(env.error()));
  return check_hello_envelope(*env, expected);
}

}  // namespace zyl::daemon::transport
