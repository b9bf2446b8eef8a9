// Where incoming connections wait to be admitted: a room of fixed size per
// protocol, so that what strangers can make a node hold stays bounded, and
// so that strangers together cannot keep out a member or a joiner. When the
// room is full a newcomer always gets a place: it takes the one of the
// oldest connection of the source (an IPv4 address, an IPv6 /64) that holds
// the most places, whatever that connection has sent, and that one is
// closed. A connection from a source of its own is never the one to go
// while another source holds more.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "zyl/platform/quic.hpp"

namespace zyl::daemon::nethost::detail {

class WaitingRoom;

using platform::quic::SourceKey;
using platform::quic::source_of;

// One connection's place in a room; it leaves the room with the seat.
class Seat {
 public:
  Seat() = default;
  Seat(Seat&&) noexcept = default;
  Seat& operator=(Seat&& o) noexcept;
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  ~Seat();
  explicit operator bool() const noexcept { return place_ != nullptr; }

  // Leaves the room now.
  void leave();

 private:
  friend class WaitingRoom;
  struct Place;
  Seat(std::shared_ptr<WaitingRoom> room, std::shared_ptr<Place> place)
      : room_(std::move(room)), place_(std::move(place)) {}
  std::shared_ptr<WaitingRoom> room_;
  std::shared_ptr<Place> place_;
};

class WaitingRoom : public std::enable_shared_from_this<WaitingRoom> {
 public:
  explicit WaitingRoom(std::size_t capacity) : capacity_(capacity) {}

  // A seat for `conn`, always (empty only for a room of no places). A
  // connection that gives way is closed with code 2 and "too many
  // connections waiting to be admitted".
  Seat take(const platform::quic::Connection& conn);
  std::size_t size() const;

 private:
  friend class Seat;
  void leave(const std::shared_ptr<Seat::Place>& p);

  const std::size_t capacity_;
  mutable std::mutex mu_;  // a leaf lock
  std::list<std::shared_ptr<Seat::Place>> places_;  // by arrival; guarded by mu_
};

}  // namespace zyl::daemon::nethost::detail
