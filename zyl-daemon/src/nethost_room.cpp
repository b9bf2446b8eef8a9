#include "nethost_room.hpp"

#include <algorithm>
#include <utility>

#include "zyl/daemon/nethost_host.hpp"

namespace zyl::daemon::nethost::detail {

struct Seat::Place {
  platform::quic::Connection conn;  // guarded by the room's mu_, like the rest
  WaitingRoom::State state = WaitingRoom::State::Silent;
  bool seated = true;
};

Seat& Seat::operator=(Seat&& o) noexcept {
  if (this != &o) {
    leave();
    room_ = std::move(o.room_);
    place_ = std::move(o.place_);
  }
  return *this;
}

Seat::~Seat() { leave(); }

void Seat::spoke() {
  if (place_) room_->set(place_, WaitingRoom::State::Spoke);
}

void Seat::ending() {
  if (place_) room_->set(place_, WaitingRoom::State::Ending);
}

void Seat::leave() {
  if (!place_) return;
  room_->leave(place_);
  place_.reset();
  room_.reset();
}

Seat WaitingRoom::take(const platform::quic::Connection& conn) {
  platform::quic::Connection displaced;
  auto place = std::make_shared<Seat::Place>();
  place->conn = conn;
  {
    std::lock_guard lk(mu_);
    if (places_.size() >= capacity_) {
      auto pick = [&](State s) {
        return std::find_if(places_.begin(), places_.end(), [s](const auto& p) { return p->state == s; });
      };
      auto victim = pick(State::Silent);
      if (victim == places_.end()) victim = pick(State::Ending);
      if (victim == places_.end()) return Seat();
      (*victim)->seated = false;
      displaced = std::move((*victim)->conn);
      places_.erase(victim);
    }
    places_.push_back(place);
  }
  // Outside the lock: closing fails the waits of its handler, which then
  // leaves by its own seat.
  if (displaced) displaced.close(kFullCode, kFullReason);
  return Seat(shared_from_this(), std::move(place));
}

std::size_t WaitingRoom::size() const {
  std::lock_guard lk(mu_);
  return places_.size();
}

void WaitingRoom::set(const std::shared_ptr<Seat::Place>& p, State s) {
  std::lock_guard lk(mu_);
  if (p->seated) p->state = s;
}

void WaitingRoom::leave(const std::shared_ptr<Seat::Place>& p) {
  platform::quic::Connection last;
  {
    std::lock_guard lk(mu_);
    last = std::move(p->conn);
    if (!p->seated) return;
    p->seated = false;
    places_.remove(p);
  }
}

}  // namespace zyl::daemon::nethost::detail
