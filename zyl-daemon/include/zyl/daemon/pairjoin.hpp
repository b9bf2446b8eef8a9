// The outcome of a pairing join as the broker reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zyl::daemon {

struct PairJoinError {
  enum class Kind { NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other };

  Kind kind = Kind::Other;
  std::string text;  // NoSeedHolder: the reason; UnknownSubnet: the subnet; Other: the text
  // RateLimited, when the responder named a wait; WrongCode, when the seed
  // holder's back-off refused the retry
  std::optional<std::uint64_t> retry_after_secs;

  static PairJoinError no_seed_holder(std::string why) {
    return {Kind::NoSeedHolder, std::move(why), {}};
  }
  static PairJoinError wrong_code(std::optional<std::uint64_t> retry_secs = std::nullopt) {
    return {Kind::WrongCode, {}, retry_secs};
  }
  static PairJoinError rate_limited(std::optional<std::uint64_t> secs) {
    return {Kind::RateLimited, {}, secs};
  }
  static PairJoinError unknown_subnet(std::string subnet) {
    return {Kind::UnknownSubnet, std::move(subnet), {}};
  }
  static PairJoinError clock_skew() { return {Kind::ClockSkew, {}, {}}; }
  static PairJoinError other(std::string text) { return {Kind::Other, std::move(text), {}}; }

  // The display text.
  std::string display() const;
  // The `class` of a failed "pair-joined" reply.
  std::string_view class_name() const;
};

// The success text of a join.
std::string pair_joined_text(std::string_view subnet);

}  // namespace zyl::daemon
