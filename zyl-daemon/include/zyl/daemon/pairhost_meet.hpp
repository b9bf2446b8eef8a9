// The meet supervisor: makes this node findable by the rendezvous meet. In
// every 30-second step it reloads the subnets and the attachment state and
// starts one meet responder per attached subnet; each responder binds the
// meet endpoint of (subnet, step) and answers joiners' probes with the main
// endpoint's address. The responders of a pass are aborted at the end of the
// next pass, so those of two adjacent steps serve side by side.
//
// Marker lines (standard error, subnet names and error texts escaped):
//   PAIR_MEET_UP:{subnet} step={step} id={meet id hex} addr={meet address}
//   PAIR_MEET_BIND_FAIL:{subnet}: {endpoint error}
//   PAIR_MEET_ANSWERED:{subnet} step={step}
//   PAIR_MEET_SERVE_ERR:{subnet}: {meet error}
// The last two come one of each a window (a minute); the rest of a window
// is counted into "PAIR_MEET_ANSWERED: {n} more probes answered within 1m"
// or "PAIR_MEET_SERVE_ERR: {n} more probes not answered within 1m".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zyl/daemon/pairhost.hpp"
#include "zyl/net/endpoint.hpp"
#include "zyl/platform/runtime.hpp"
#include "zyl/store/attachment.hpp"

namespace zyl::daemon::pairhost {

inline constexpr std::uint64_t kStepSecs = 30;
inline constexpr std::chrono::seconds kShortestSleep{1};
inline constexpr std::chrono::milliseconds kServeErrorPause{200};
// Probes one meet responder serves at once, each until it is answered and
// closed or silent for net::pairing::meet::kProbeSilence. A newcomer takes
// the place of the oldest probe of the source (an IPv4 address, an IPv6
// /64) holding the most, which is closed.
inline constexpr std::size_t kMaxProbesServed = 16;

// The host's settings that every meet endpoint is bound with (a Port bind
// mode already replaced by Default).
struct MeetSettings {
  net::endpoint::RelayChoice relay;
  bool no_address_lookup = false;
  net::endpoint::BindMode bind;
  // Anyone may probe as often as it likes: the lines of answered and of
  // failed probes come one of each a window, shared by the responders of
  // one supervisor.
  std::shared_ptr<ToldWindow> answered = told_window("PAIR_MEET_ANSWERED: ", "probes answered");
  std::shared_ptr<ToldWindow> failed = told_window("PAIR_MEET_SERVE_ERR: ", "probes not answered");
};

// What the supervisor reads and how it waits and serves; tests put their own.
struct SupervisorHooks {
  // The ceremony clock's Unix seconds; never blocks the worker.
  std::function<platform::Task<std::uint64_t>()> now;
  std::function<platform::Task<void>(std::chrono::seconds)> sleep;
  // The names, in store order, of the subnets to serve now.
  std::function<std::vector<std::string>()> subnets;
  // One meet responder (run_meet_responder unless replaced).
  std::function<platform::Task<void>(MeetSettings, std::string subnet, std::uint64_t step,
                                     net::endpoint::EndpointAddr main_addr)>
      responder;

  // The process's ceremony clock, a timer, the home folder's subnets less
  // the detached ones, and real meet endpoints.
  static SupervisorHooks real();
};

// True unless the attachment state lists the subnet as detached.
bool is_attached(const store::AttachmentStore& attachment, std::string_view subnet);

// The names of the subnet store's records that are attached, in store order.
std::vector<std::string> attached_subnets();

// The sleep from a clock reading to the next step boundary: at least 1 s, a
// full step when the reading is exactly on a boundary.
std::chrono::seconds sleep_to_boundary(std::uint64_t unix_secs);

// Spawns the supervisor on `rt` and lets it go: it runs for the runtime's life.
void spawn_meet_supervisor(platform::Runtime& rt, net::endpoint::QuicEndpoint main_endpoint,
                           net::endpoint::RelayChoice relay, bool no_address_lookup, net::endpoint::BindMode bind);

// Never returns; cancelling it aborts every responder it started.
platform::Task<void> meet_supervisor(net::endpoint::QuicEndpoint main_endpoint, MeetSettings settings,
                                     SupervisorHooks hooks = SupervisorHooks::real());

// One subnet and step: ends only when the meet endpoint cannot be bound.
platform::Task<void> run_meet_responder(MeetSettings settings, std::string subnet, std::uint64_t step,
                                        net::endpoint::EndpointAddr main_addr);

// The probes of a bound meet endpoint, each on a task of its own; never
// returns. Cancelling it stops taking probes; those taken end at their bounds.
platform::Task<void> serve_probes(MeetSettings settings, net::endpoint::QuicEndpoint meet_ep, std::string subnet,
                                  std::uint64_t step, net::endpoint::EndpointAddr main_addr);

}  // namespace zyl::daemon::pairhost
