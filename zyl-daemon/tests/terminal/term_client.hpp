// A brain for the terminal tests: a broker on a private socket, connections
// that speak the channel, and a frame buffer, since events may arrive before
// the reply a test waits for.
#pragma once

#include <dirent.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/sockdir.hpp"
#include "zyl/daemon/broker.hpp"
#include "zyl/daemon/codec.hpp"
#include "zyl/daemon/msg.hpp"
#include "zyl/daemon/transport.hpp"
#include "zyl/proto/base64.hpp"
#include "zyl/proto/fatal.hpp"

namespace termtest {

using namespace zyl;
using namespace zyl::daemon;
using frame::Envelope;

inline std::size_t dir_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}
// This process's open descriptors (less the one that reads the folder) and
// threads.
inline std::size_t open_fds() { return dir_entries("/proc/self/fd") - 1; }
inline std::size_t threads() { return dir_entries("/proc/self/task"); }

// Waits for something other threads bring about; false after a generous
// bound.
template <class Pred>
bool eventually(Pred&& pred) {
  for (int i = 0; i < 30000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

struct Brain {
  transport::Stream s;
  std::deque<Envelope> pending;
  std::string output;  // every "output" byte read so far, in order

  void send(std::string_view kind, json::Value payload) {
    ASSERT_TRUE(codec::write_frame(s, Envelope::make(std::string(kind), std::move(payload))));
  }
  // The next frame, from the buffer first; none when the read fails.
  std::optional<Envelope> next() {
    if (!pending.empty()) {
      auto e = std::move(pending.front());
      pending.pop_front();
      return e;
    }
    auto e = codec::read_frame(s);
    if (!e) return std::nullopt;
    if (e->kind == "output") {
      auto o = json::read_record<msg::OutputEvent>(e->payload);
      if (o) {
        auto b = base64::decode(o->data_b64);
        if (b) output.append(b->begin(), b->end());
      }
    }
    return std::move(*e);
  }
  // Reads until a frame of `kind` that `pred` accepts; others stay buffered
  // (outputs are only accumulated). Fails the test on a read failure.
  Envelope wait(std::string_view kind, const std::function<bool(const Envelope&)>& pred = {}) {
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (pending[i].kind == kind && (!pred || pred(pending[i]))) {
        auto e = std::move(pending[i]);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        return e;
      }
    }
    for (;;) {
      auto e = codec::read_frame(s);
      if (!e) {
        ADD_FAILURE() << "no " << kind << " frame: " << e.error().message;
        return Envelope::make("none", nullptr);
      }
      if (e->kind == "output") {
        auto o = json::read_record<msg::OutputEvent>(e->payload);
        if (o) {
          auto b = base64::decode(o->data_b64);
          if (b) output.append(b->begin(), b->end());
        }
        if (kind == "output" && (!pred || pred(*e))) return std::move(*e);
        continue;
      }
      if (e->kind == kind && (!pred || pred(*e))) return std::move(*e);
      pending.push_back(std::move(*e));
    }
  }
  // Reads frames until the output holds `text`.
  bool wait_output(std::string_view text) {
    while (output.find(text) == std::string::npos) {
      auto e = codec::read_frame(s);
      if (!e) return false;
      if (e->kind == "output") {
        auto o = json::read_record<msg::OutputEvent>(e->payload);
        auto b = base64::decode(o->data_b64);
        output.append(b->begin(), b->end());
      } else {
        pending.push_back(std::move(*e));
      }
    }
    return true;
  }

  std::uint64_t spawn(const std::vector<std::string>& argv, std::uint16_t rows = 24, std::uint16_t cols = 80,
                      std::string endpoint = "", std::optional<std::string> translator = {}) {
    json::Value args = json::Value::array();
    for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i]);
    json::Value p = json::Value::object();
    p["program"] = argv[0];
    p["args"] = std::move(args);
    p["rows"] = rows;
    p["cols"] = cols;
    p["endpoint"] = std::move(endpoint);
    if (translator) p["translation_binary"] = *translator;
    send("spawn", std::move(p));
    auto r = wait("spawned");
    auto sp = json::read_record<msg::Spawned>(r.payload);
    EXPECT_TRUE(sp) << json::dump(r.payload);
    return sp ? sp->session_id : 0;
  }
  std::optional<std::int32_t> exit_code(std::uint64_t id) {
    auto e = wait("exit", [id](const Envelope& x) { return x.payload["session_id"].get<std::uint64_t>() == id; });
    auto ev = json::read_record<msg::ExitEvent>(e.payload);
    return ev ? ev->code : std::nullopt;
  }
  std::string subscribe(std::uint64_t id, std::string_view intent, std::optional<std::string> by = {},
                        std::uint64_t from_seq = 0) {
    json::Value p = json::Value::object();
    p["session_id"] = id;
    p["from_seq"] = from_seq;
    p["intent"] = std::string(intent);
    if (by) p["by"] = *by;
    send("subscribe", std::move(p));
    auto r = wait("subscribed");
    return r.payload["role"].get<std::string>();
  }
  void input(std::uint64_t id, std::string_view bytes, std::optional<std::uint64_t> op_id = {}) {
    json::Value p = json::Value::object();
    p["session_id"] = id;
    p["data_b64"] = base64::encode(bytes);
    if (op_id) p["op_id"] = *op_id;
    send("input", std::move(p));
  }
  bool endpoint_input(std::string_view endpoint, std::string_view bytes) {
    json::Value p = json::Value::object();
    p["endpoint"] = std::string(endpoint);
    p["data_b64"] = base64::encode(bytes);
    send("endpoint-input", std::move(p));
    return wait("endpoint-injected").payload["delivered"].get<bool>();
  }
  // "sessions" round trip: every earlier request of this connection is done.
  std::vector<msg::SessionInfo> sessions() {
    send("sessions", nullptr);
    auto r = wait("sessions-reply");
    auto rep = json::read_record<msg::SessionsReply>(r.payload);
    return rep ? rep->sessions : std::vector<msg::SessionInfo>{};
  }
  std::string error() { return wait("error").payload["message"].get<std::string>(); }
};

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = testsupport::socket_name("term");
    auto b = broker::bind_default(name_, dir_ / "effects.log", nullptr);
    ASSERT_TRUE(b) << b.error().message;
    broker_ = *b;
    spawn_detached([b = broker_] { (void)broker::serve(b); });
  }
  Brain brain() {
    auto s = transport::connect(name_);
    EXPECT_TRUE(s) << s.error().message;
    // Generous: the asan tree runs these beside other suites on a busy machine.
    (void)s->set_read_timeout(std::chrono::seconds(60));
    EXPECT_TRUE(transport::send_hello(*s, frame::Role::Brain));
    return Brain{std::move(*s), {}, {}};
  }

  std::filesystem::path dir_ = testsupport::temp_dir("zyl-term");
  std::string name_;
  broker::SharedBroker broker_;
};

}  // namespace termtest
