// Where incoming connections wait to be admitted: a room of fixed size per
// protocol, so that what strangers can make a node hold stays bounded, and
// so that the ones that never speak cannot keep out the ones that do. A
// connection is silent until its first message has come; when the room is
// full, a newcomer takes the place of the connection that has been silent
// longest (then of the one longest past its business), which is closed. A
// peer that speaks within its first round trip is never the one to go.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "zyl/platform/quic.hpp"

namespace zyl::daemon::nethost::detail {

class WaitingRoom;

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

  // Its first message came: no newcomer takes its place from now on.
  void spoke();
  // What it came for is over and only its close wait is left: it gives way
  // to a newcomer, after every silent one.
  void ending();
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

  // A seat for `conn`; an empty one when the room is full of connections
  // that spoke. A connection that gives way is closed with code 2 and
  // "too many connections waiting to be admitted".
  Seat take(const platform::quic::Connection& conn);
  std::size_t size() const;

 private:
  friend class Seat;
  enum class State { Silent, Ending, Spoke };
  void set(const std::shared_ptr<Seat::Place>& p, State s);
  void leave(const std::shared_ptr<Seat::Place>& p);

  const std::size_t capacity_;
  mutable std::mutex mu_;  // a leaf lock
  std::list<std::shared_ptr<Seat::Place>> places_;  // by arrival; guarded by mu_
};

}  // namespace zyl::daemon::nethost::detail
