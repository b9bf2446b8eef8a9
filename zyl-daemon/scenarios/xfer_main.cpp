// The scenario executable's entry. A test build (ZYL_SCENARIOS_SELFTEST)
// adds a scenario that always fails, so that the failure report can be
// tested through the real executable.
#include "xfer.hpp"
#include "zyl/platform/process.hpp"

namespace zyl::daemon::tests::xfer {

std::vector<platform::harness::Scenario> scenario_list() {
  return {
      {std::string(kFetchScenario), fetch_test_entry},
      {std::string(kPushScenario), push_test_entry},
  };
}

int main(int argc, char** argv, std::vector<platform::harness::Scenario> list) {
  platform::ignore_sigpipe();
  return platform::harness::main("zyl-scenarios", argc, argv, list);
}

}  // namespace zyl::daemon::tests::xfer

int main(int argc, char** argv) {
  using namespace zyl::daemon::tests::xfer;
  auto list = scenario_list();
#ifdef ZYL_SCENARIOS_SELFTEST
  list.push_back({"selftest_always_fails", [] {
                    step("selftest: about to fail");
                    zyl::fatal("deliberate failure <&>\"' \x01 \xff end");
                  }});
#endif
  // The nodes live until the process ends, so the process ends here, at once.
  const int status = zyl::daemon::tests::xfer::main(argc, argv, std::move(list));
  remove_socket_files();
  zyl::platform::harness::exit_now(status);
}
