#include "nethost_room.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "zyl/daemon/nethost_host.hpp"

namespace zyl::daemon::nethost::detail {

struct Seat::Place {
  platform::quic::Connection conn;  // guarded by the room's mu_, like the rest
  SourceKey source{};
  bool seated = true;
};


namespace {

SourceKey source_of_conn(const platform::quic::Connection& conn) {
  auto paths = conn.paths();
  return paths.empty() ? SourceKey{} : source_of(paths.front().remote);
}

}  // namespace

Seat& Seat::operator=(Seat&& o) noexcept {
  if (this != &o) {
    leave();
    room_ = std::move(o.room_);
    place_ = std::move(o.place_);
  }
  return *this;
}

Seat::~Seat() { leave(); }

void Seat::leave() {
  if (!place_) return;
  room_->leave(place_);
  place_.reset();
  room_.reset();
}

Seat WaitingRoom::take(const platform::quic::Connection& conn) {
  if (capacity_ == 0) return Seat();
  platform::quic::Connection displaced;
  auto place = std::make_shared<Seat::Place>();
  place->conn = conn;
  place->source = source_of_conn(conn);
  {
    std::lock_guard lk(mu_);
    if (places_.size() >= capacity_) {
      std::map<SourceKey, std::size_t> held;
      std::size_t most = 0;
      for (const auto& p : places_) most = std::max(most, ++held[p->source]);
      // The oldest of the source that holds the most; of two that hold as
      // many, the one whose oldest came first.
      auto victim = std::find_if(places_.begin(), places_.end(),
                                 [&](const auto& p) { return held[p->source] == most; });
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
