// The single way anything is written to a brain: the sending half of its
// connection behind its own mutex, shared by everyone who writes to that
// brain. Two references denote the same connection exactly when they share
// the object. Its lock is always the innermost one and is held for one write
// of whole frames, or for one send that does not wait.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zyl/daemon/frame.hpp"
#include "zyl/daemon/transport.hpp"
#include "zyl/proto/guarded.hpp"

namespace zyl::daemon::broker {

// How long one write to a brain may go without progress. A brain that stops
// reading must not hold its writers (subscriber threads, network tasks) for
// good: past this the write fails and the connection is broken as after any
// failed write.
inline constexpr std::chrono::milliseconds kSendDeadline{30000};

// One encoded frame (length prefix and body), shared by every holder. Its
// bytes are a string of their own or a piece of a larger block that nearby
// frames share (bulk output), kept while any holder is left.
class Frame {
 public:
  Frame() = default;
  Frame(std::nullptr_t) {}
  Frame(std::shared_ptr<const std::string> s) : size_(s ? s->size() : 0), bytes_(s, s ? s->data() : nullptr) {}
  Frame(std::shared_ptr<const char> bytes, std::size_t size) : size_(size), bytes_(std::move(bytes)) {}

  std::string_view view() const { return {bytes_.get(), size_}; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return bytes_ != nullptr; }

 private:
  std::size_t size_ = 0;
  std::shared_ptr<const char> bytes_;
};

class ClientWriter {
 public:
  explicit ClientWriter(transport::SendHalf half, std::chrono::milliseconds deadline = kSendDeadline)
      : out_(std::in_place, with_deadline(std::move(half), deadline)) {}

  // Writes one encoded frame under the lock. Nothing is reported: a poisoned
  // lock or a failed write drops the frame, and once a write has failed (the
  // stream may stop inside a frame) every later frame is dropped too; the
  // connection loop notices the broken connection on its next read. The
  // result, true when the frame was written, is for writer threads that end
  // on the first failed write.
  bool write_encoded(std::string_view frame);
  // Several whole encoded frames, in order, in one gathered write under one
  // hold of the lock, so nothing from another thread lands between them. A
  // failed write drops them all and breaks the connection as above.
  bool write_encoded_all(std::span<const std::string_view> frames);
  // The same, but only while `still_wanted()` holds, checked under the lock.
  template <class Pred>
  bool write_encoded_if(std::string_view frame, Pred&& still_wanted) {
    auto out = out_.lock_unpoisoned();
    if (!out || (*out)->broken || !still_wanted()) return false;
    return write_locked(**out, frame);
  }

  enum class Now { Written, Started, Refused };
  // Writes one encoded frame only as far as that waits for nothing: the lock
  // must be free, the connection sound and nothing of an earlier frame left
  // over. Written: all of it went out. Started: the socket took only the
  // head; the rest is kept here and goes out before anything else, with the
  // next write of any kind (an empty write_encoded_all finishes it alone).
  // Refused: nothing was written (a failed send breaks the connection as
  // above).
  Now write_now(const Frame& frame);

 private:
  struct Out {
    transport::SendHalf half;
    bool broken = false;
    // A frame whose head went out through write_now, and where its rest starts.
    Frame rest;
    std::size_t rest_from = 0;
  };
  // Writes what a started frame left; false when the connection broke.
  static bool finish_rest(Out& out);
  static bool write_locked(Out& out, std::string_view frame);
  // Without its deadline a connection would be unsafe for writers that must
  // never block: it then counts as broken from the start.
  static Out with_deadline(transport::SendHalf half, std::chrono::milliseconds deadline) {
    const bool ok = half.set_write_timeout(deadline).has_value();
    return Out{std::move(half), !ok};
  }
  // After a write: a failed one breaks the connection for good.
  static bool settle(Out& out, bool written);
  Guarded<Out> out_;
};

using ClientRef = std::shared_ptr<ClientWriter>;

// Encodes outside the lock, then writes one frame. An envelope that cannot be
// encoded (a reply beyond the frame limit) is answered with an "error" event
// naming its kind instead, so a request never goes unanswered.
void send_to_client(const ClientRef& connection, const frame::Envelope& envelope);
// The "error" event that stands in for an envelope of `kind` that could not
// be encoded.
frame::Envelope unsent_envelope(std::string_view kind, const IoError& why);
// Sends one "error" event holding `message`, cut to kMaxErrorText bytes.
inline constexpr std::size_t kMaxErrorText = 4096;
void error_event(const ClientRef& connection, std::string message);

}  // namespace zyl::daemon::broker
