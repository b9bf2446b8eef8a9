// I/O-style errors as values: a kind and a lower-case message.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zyl {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  Unsupported,
  OutOfMemory,
  Other,
};

std::string_view kind_name(ErrorKind kind);

struct IoError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;

  IoError() = default;
  IoError(ErrorKind k, std::string m) : kind(k), message(std::move(m)) {}

  // From an errno value: the kind it maps to and "strerror text (os error N)".
  static IoError from_errno(int err);
  // The same with a context in front: "context: strerror text (os error N)".
  static IoError from_errno(int err, std::string_view context);

  const std::string& what() const { return message; }
  bool operator==(const IoError&) const = default;
};

ErrorKind kind_from_errno(int err);

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

inline std::unexpected<IoError> io_error(ErrorKind kind, std::string message) {
  return std::unexpected(IoError(kind, std::move(message)));
}
inline std::unexpected<IoError> errno_error(int err) {
  return std::unexpected(IoError::from_errno(err));
}

}  // namespace zyl

template <>
struct fmt::formatter<zyl::IoError> : fmt::formatter<std::string_view> {
  auto format(const zyl::IoError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
