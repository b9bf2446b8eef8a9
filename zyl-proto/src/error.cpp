// I/O-style errors as values: kinds from errno and their lower-case messages.
#include "zyl/proto/error.hpp"

#include <cerrno>
#include <cstring>

namespace zyl {

// Turns errno values into error values made of a kind and a readable message. kind_from_errno
// picks the kind, from_errno adds the system's text and the number, and the overload with a
// context puts the caller's words in front of that. kind_name gives the spelling of a kind; the
// switch has no default label, so compilers can warn when an enumerator is left out.
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::ConnectionRefused: return "ConnectionRefused";
    case ErrorKind::ConnectionReset: return "ConnectionReset";
    case ErrorKind::BrokenPipe: return "BrokenPipe";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::Other: return "Other";
  }
  // Reached only when kind holds a value outside the cases above, for example after a cast from an
  // integer.
  return "Other";
}

ErrorKind kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EEXIST: return ErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK is the same number as EAGAIN, so this case covers both and a second
    // label would not compile.
    case EAGAIN: return ErrorKind::WouldBlock;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    default: return ErrorKind::Other;
  }
}

IoError IoError::from_errno(int err) {
  std::string text = std::strerror(err);
  // Only the first letter changes: with glibc, ENOENT ends up as "no such file or directory (os
  // error 2)".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return IoError(kind_from_errno(err), fmt::format("{} (os error {})", text, err));
}

IoError IoError::from_errno(int err, std::string_view context) {
  IoError e = from_errno(err);
  e.message = fmt::format("{}: {}", context, e.message);
  return e;
}

}  // namespace zyl
