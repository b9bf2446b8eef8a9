// Accepts one connection and hands it over once its handshake is done: one
// dropped at once would be closed before the dialer had heard its handshake
// was taken.
#pragma once

#include <future>
#include <memory>
#include <optional>

#include "zyl/net/endpoint.hpp"
#include "zyl/platform/runtime.hpp"

namespace zyl::net::tests {

using Accepted = std::promise<std::optional<endpoint::Connection>>;

inline platform::Task<void> accept_one(endpoint::QuicEndpoint ep, std::shared_ptr<Accepted> out) {
  std::optional<endpoint::Connection> got;
  if (auto inc = co_await endpoint::accept_next(ep))
    if (auto connecting = inc->accept()) {
      auto c = co_await connecting->established();
      if (c) got = std::move(*c);
    }
  out->set_value(std::move(got));
}

}  // namespace zyl::net::tests
