// The broker channel's local socket and the brain's one-way Hello handshake.
#include "zyl/daemon/transport.hpp"

#include <fmt/format.h>

namespace zyl::daemon::transport {

IoResult<Listener> bind(std::string_view name) {
  return Listener::bind(name);
}

IoResult<Stream> connect(std::string_view name) {
  return platform::localsock::connect(name);
}

frame::Envelope hello_envelope(frame::Role role) {
  return frame::Envelope::make("hello", json::write_record(frame::Hello::make(role)));
}

IoResult<frame::Hello> check_hello_envelope(const frame::Envelope& env, frame::Role expected) {
  // The envelope's own protocol_version is not looked at.
  if (env.kind != "hello")
    return io_error(ErrorKind::InvalidData,
                    fmt::format("expected hello frame, got kind {}", json::quoted(env.kind)));
  auto hello = json::read_record<frame::Hello>(env.payload);
  if (!hello) return io_error(ErrorKind::InvalidData, std::move(hello.error()));
  if (auto ok = frame::check_hello(*hello, expected); !ok)
    return io_error(ErrorKind::InvalidData, ok.error().text());
  return *hello;
}

}  // namespace zyl::daemon::transport
