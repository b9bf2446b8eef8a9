// A pairing join's failure kinds, their texts and reply classes.
#include "zyl/daemon/pairjoin.hpp"

#include <fmt/format.h>

namespace zyl::daemon {

// Turns a failed pairing join into a sentence for people and a fixed hyphenated class name, both
// chosen by kind. The text field changes its part with the kind: the detail after a colon, the
// subnet's name, or for Other the whole sentence. Each switch is followed by the same return as
// its Other case, so a kind outside the listed ones still yields a result.
std::string PairJoinError::display() const {
  switch (kind) {
    case Kind::NoSeedHolder:
      return fmt::format("no seed-holder found: {}", text);
    case Kind::WrongCode:
      // A wait of 30 ends the sentence in "retry in 30s"; with no wait known, the hint is dropped.
      if (retry_after_secs)
        return fmt::format("pairing confirmation failed (wrong code?) \u2014 retry in {}s", *retry_after_secs);
      return "pairing confirmation failed (wrong code?)";
    case Kind::RateLimited:
      if (retry_after_secs)
        return fmt::format("rate-limited \u2014 retry in {}s", *retry_after_secs);
      // One ceremony at a time, each within its 60 s bound.
      return "responder busy with another ceremony \u2014 retry once it is done (within a minute)";
    case Kind::UnknownSubnet:
      return fmt::format("responder holds no subnet '{}'", text);
    case Kind::ClockSkew:
      return "TOTP step rejected \u2014 check this machine's clock";
    case Kind::Other:
      return text;
  }
  return text;
}

std::string_view PairJoinError::class_name() const {
  switch (kind) {
    case Kind::NoSeedHolder:
      return "no-seed-holder";
    case Kind::WrongCode:
      return "wrong-code";
    case Kind::RateLimited:
      return "rate-limited";
    case Kind::UnknownSubnet:
      return "unknown-subnet";
    case Kind::ClockSkew:
      return "clock-skew";
    case Kind::Other:
      return "other";
  }
  return "other";
}

std::string pair_joined_text(std::string_view subnet) {
  return fmt::format("joined subnet '{}'", subnet);
}

}  // namespace zyl::daemon
