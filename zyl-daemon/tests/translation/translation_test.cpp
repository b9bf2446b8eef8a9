// Key translation against real translator children (small shell scripts)
// with a capture sink standing in for the session's input pipeline.
#include <malloc.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zyl/daemon/translation.hpp"
#include "zyl/platform/process.hpp"
#include "zyl/platform/stderr.hpp"

namespace fs = std::filesystem;
using namespace zyl;
using namespace zyl::daemon;
using namespace std::chrono_literals;

namespace {

// Tests that raise the commit deadline to 60000 or 120000 ms rely on it being far longer than this
// bound: a fault seen within one wait then cannot come from the deadline running out.
constexpr auto kPatience = 10s;  // a bound for things that happen, never a measurement

// Polls every 5 ms. The predicate runs before the clock is looked at, so it is tried at least
// once, and a slow machine costs time instead of failing the test early.
template <class P>
bool eventually(P pred) {
  // The steady clock keeps the bound intact when the system time is changed during a run.
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Makes an owned copy, so a job or chunk does not depend on the life of the string it came from;
// the terminating null is not part of it.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// What reached the "terminal".
struct Sink {
  // Guards `got`, which the injector appends to while the test thread polls text().
  std::mutex mu;
  std::string got;

  // The lambda holds its own shared_ptr, so a translation that is still winding down can write to
  // its sink after the fixture has moved on to a new one. It returns true for each chunk: no test
  // here plays a terminal that refuses input.
  static RawInjector injector(const std::shared_ptr<Sink>& sink) {
    return [sink](std::span<const std::uint8_t> b, Origin) {
      std::lock_guard lk(sink->mu);
      sink->got.append(reinterpret_cast<const char*>(b.data()), b.size());
      return true;
    };
  }
  // Returns a copy made under the lock, since a reference would be read while the injector may be
  // appending.
  std::string text() {
    std::lock_guard lk(mu);
    return got;
  }
};

// A temporary folder with one fixture copied in (mode 0755) and the log
// file that the fixtures append to (ZYL_FIXTURE_LOG).
class TranslationTest : public ::testing::Test {
 protected:
  // The variables are set here, before a test starts a translator, because a child gets its
  // environment when it is spawned. The two unsets undo what an earlier test in the same process
  // left behind, such as a 300 ms deadline.
  void SetUp() override {
    // Some children here die or close their pipes early; a write to such a pipe must come back as
    // an error and not end the test process by signal.
    platform::ignore_sigpipe();
    std::random_device rd;
    // A random name keeps test processes that run side by side out of each other's folders and
    // logs.
    dir_ = fs::temp_directory_path() / ("zyl-xlate-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    // Just the path: the file appears when a fixture first writes to it, and until then the log
    // helpers see an empty log.
    log_ = dir_ / "log";
    ::setenv("ZYL_FIXTURE_LOG", log_.c_str(), 1);
    ::unsetenv("ZYL_INJECT_COMMIT_DEADLINE_MS");
    ::unsetenv("COMPUTERNAME");
    sink_ = std::make_shared<Sink>();
  }
  void TearDown() override {
    // The overload with an error code does not throw on a failed removal, so cleanup cannot turn a
    // passed test into a failed one.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Copies on the first request and reuses the copy after that, so a test may start the same
  // script several times. Returns the path of the copy.
  std::string fixture(const std::string& name) {
    fs::path to = dir_ / name;
    if (!fs::exists(to)) {
      fs::copy_file(fs::path(ZYL_TEST_FIXTURES) / name, to);
      // The copy is started as a program, so it needs the execute bits whatever the mode of the
      // source file.
      fs::permissions(to, fs::perms(0755));
    }
    return to.string();
  }

  // Reads the whole file anew on each call, which makes it fit for polling. A missing file yields
  // no lines, not an error.
  std::vector<std::string> log_lines() {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Log lines that are messages (the "pid" line left out).
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& l : log_lines())
      if (!l.starts_with("pid ")) out.push_back(l);
    return out;
  }
  // Counts the events the child has logged since the log was last removed. That is later than
  // queue_injection returning, so tests wait on this count to know that an injection is under way.
  std::size_t logged_events() {
    std::size_t n = 0;
    for (auto& l : log_lines())
      if (l.find("\"type\":\"event\"") != std::string::npos) ++n;
    return n;
  }
  // Takes the digits after the four characters "pid ", so "pid 4321" gives 4321; none until the
  // child has written that line.
  std::optional<int> logged_pid() {
    for (auto& l : log_lines())
      if (l.starts_with("pid ")) return std::stoi(l.substr(4));
    return std::nullopt;
  }

  // Binds the sink that is current at this moment. A test that wants a fresh sink must replace
  // sink_ before calling this. The result is null when the translator cannot be spawned.
  std::shared_ptr<broker::TranslationHandle> start(const std::string& fixture_name, const std::string& endpoint = "ep") {
    return broker::start_translation(fixture(fixture_name), endpoint, Sink::injector(sink_));
  }

  // The child sits in a locked optional; an empty one means it has been collected. Tests keep
  // their own pointer to the process so that they can ask this after the handle is gone.
  static bool reaped(translation::TranslatorProcess& p) { return !p.child.lock("test")->has_value(); }

  // A fresh translator from `fixture_name`, a fresh sink and log, and an
  // injection of `job` under way with "held" at its gate and the "input"
  // notice sent that the fixtures answer after.
  std::shared_ptr<broker::TranslationHandle> inject_holding(const std::string& fixture_name, const std::string& job) {
    // Without this the events of an earlier case would still be counted, and the wait for exactly
    // one event below could not succeed.
    fs::remove(log_);
    // A new sink, not a cleared one: the old translator's injector keeps the old object, so late
    // bytes from it cannot mix into this case.
    sink_ = std::make_shared<Sink>();
    auto h = start(fixture_name);
    if (!h) {
      // The ASSERT macros return void and do not compile in a function with a result, hence the
      // recorded failure and the null that callers check.
      ADD_FAILURE() << "the translator did not start";
      return nullptr;
    }
    EXPECT_TRUE(broker::queue_injection(*h, bytes(job)));
    // The gate is closed before the event is sent, so once the child has logged the event the next
    // offer is sure to be held.
    EXPECT_TRUE(eventually([&] { return logged_events() == 1; }));
    EXPECT_EQ(broker::offer_to_gate(*h, bytes("held")), broker::GateOffer::Held);
    // Sent last on purpose: the fixture answers after this notice, so "held" is at the gate before
    // a commit or a fault can open it.
    broker::notify_input(*h);
    return h;
  }
  // Lets go of the handle; the worker then stops the child.
  void release(std::shared_ptr<broker::TranslationHandle> h) {
    // Copied out first, because the process can no longer be reached through the handle after the
    // reset. Callers move their handle in, so that the reset drops their reference too.
    auto process = h->process;
    h.reset();
    EXPECT_TRUE(eventually([&] { return reaped(*process); }));
  }

  fs::path dir_, log_;
  // Replaced by inject_holding for each injection; read it through this member and not through a
  // copy taken earlier.
  std::shared_ptr<Sink> sink_;
};

// ---- the rules, without a child ----

TEST(KeyNames, give_their_terminal_bytes) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  // Names are trimmed and matched without regard to case, yet a single character stands for
  // itself, so "x" and "X" differ. The NUL results use std::string(1, '\0') because the literal
  // "\0" would convert to an empty string.
  const std::vector<Case> cases = {
      {"Enter", "\r"},          {" TAB ", "\t"},         {"Escape", "\x1b"},      {"return", "\r"},
      {"lf", "\n"},             {"BS", "\x7f"},          {"space", " "},          {"up", "\x1b[A"},
      {"Left", "\x1b[D"},       {"end", "\x1b[F"},       {"PgUp", "\x1b[5~"},     {"pagedown", "\x1b[6~"},
      {"del", "\x1b[3~"},       {"insert", "\x1b[2~"},   {"C-A", "\x01"},         {"ctrl+a", "\x01"},
      {"ctrl+space", std::string(1, '\0')}, {"c-@", std::string(1, '\0')}, {"ctrl+?", "\x7f"},
      {"ctrl+[", "\x1b"},       {"c-_", "\x1f"},         {"ctrl+", std::nullopt}, {"c-", std::nullopt},
      {"ctrl+ab", std::nullopt}, {"ctrl+1", std::nullopt}, {"x", "x"},          {"X", "X"},
      {"\xc3\xa9", "\xc3\xa9"}, {"F1", std::nullopt},    {"", std::nullopt},      {"  ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = translation::key_bytes(c.name);
    // Turned into an optional string so that "no such key" stays distinct from bytes, and a
    // mismatch prints as text.
    std::optional<std::string> text;
    if (got) text = std::string(got->begin(), got->end());
    EXPECT_EQ(text, c.want) << "key name \"" << c.name << "\"";
  }
}

TEST(KeyNames, control_bytes_cover_letters_and_punctuation_only) {
  // The expected values are the character code with its low five bits kept: 'Z' is 0x5A and gives
  // 0x1A, the backslash is 0x5C and gives 0x1C.
  EXPECT_EQ(translation::ctrl_byte("Z"), 0x1A);
  EXPECT_EQ(translation::ctrl_byte("\\"), 0x1C);
  EXPECT_EQ(translation::ctrl_byte("]"), 0x1D);
  EXPECT_EQ(translation::ctrl_byte("^"), 0x1E);
  // The word in capitals gives nothing at this level, although key_bytes accepts "ctrl+space" in
  // the table above.
  EXPECT_EQ(translation::ctrl_byte("SPACE"), std::nullopt);
  EXPECT_EQ(translation::ctrl_byte("\xc3\xa9"), std::nullopt);
}

TEST(KeyCommands, lines_take_the_first_shape_that_fits) {
  // The error for valid JSON that fits no command. For text that is not valid JSON the table
  // leaves the message open and asks only for a failure.
  const std::string no_variant = "data did not match any variant of untagged enum KeyCmd";
  struct Case {
    std::string line;
    std::optional<translation::KeyCmd> want;  // none: a bad line
    std::string error;                        // when bad and known
  };
  using namespace translation;
  // Order matters where two fields are present: a string "key" wins over "text", but a "key" of 5
  // does not fit, so the same line falls through to Text. Unknown fields are ignored, a repeated
  // field is refused, and a delay must be a whole number that is not negative.
  const std::vector<Case> cases = {
      {R"({"key":"Enter","text":"ls"})", Key{"Enter"}, ""},
      {R"({"key":5,"text":"ls"})", Text{"ls"}, ""},
      {R"({"delay_ms":10,"extra":[1]})", Delay{10}, ""},
      {R"({"commit":false})", Commit{false}, ""},
      {R"({"key":"a","key":"b"})", std::nullopt, no_variant},
      {R"({"delay_ms":-1})", std::nullopt, no_variant},
      {R"({"delay_ms":1.5})", std::nullopt, no_variant},
      {R"({"commit":"yes"})", std::nullopt, no_variant},
      {R"({"other":1})", std::nullopt, no_variant},
      {R"(["Enter"])", std::nullopt, no_variant},
      {R"("Enter")", std::nullopt, no_variant},
      {R"({"commit":true} x)", std::nullopt, ""},
      {"not json", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_key_cmd(c.line);
    if (c.want) {
      // Must stop the test here, as the lines below dereference the result.
      ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error();
      // Compared before the value, so that a failure shows whether the wrong kind of command was
      // chosen or the right kind with wrong contents.
      EXPECT_EQ(got->index(), c.want->index()) << c.line;
      EXPECT_TRUE(*got == *c.want) << c.line;
    } else {
      EXPECT_FALSE(got.has_value()) << c.line;
      // EXPECT_FALSE does not stop the test, so the result is checked again before its error is
      // read.
      if (!got && !c.error.empty()) {
        EXPECT_EQ(got.error(), c.error) << c.line;
      }
    }
  }
}

TEST(ToBinary, lines_are_compact_json_tagged_by_type_first) {
  using namespace translation;
  EXPECT_EQ(to_line(Init{"ep-1", "box"}), "{\"type\":\"init\",\"endpoint_id\":\"ep-1\",\"node\":\"box\"}\n");
  EXPECT_EQ(to_line(InputNotice{}), "{\"type\":\"input\"}\n");
  // The newline inside the envelope must come out as backslash and n: a raw one would split the
  // message, since a line is the unit the child reads.
  EXPECT_EQ(to_line(Event{"a\"b\n"}), "{\"type\":\"event\",\"envelope\":\"a\\\"b\\n\"}\n");
}

TEST(ToBinary, invalid_utf8_becomes_one_replacement_per_bad_sequence) {
  struct Case {
    std::string in, want;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // The count of replacements is the point. E2 82 is a good start cut short and gives one; in ED
  // A0 80 the second byte is not allowed after ED, so each of the three bytes fails alone; C0 can
  // start no sequence, so C0 AF gives two. The literal "a\xff" "b" is split because the b would
  // otherwise be read as a hex digit.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xe2\x82", r},                          // cut-off sequence
      {"\xe2\x82" "x", r + "x"},
      {"\xed\xa0\x80", r + r + r},              // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, // valid 4-byte
      {"\xc0\xaf", r + r},                      // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(translation::text_lossy(bytes(c.in)), c.want);
}

// The gate holds to the input byte bound: bytes that would join held ones
// past it are dropped, a chunk into an empty gate is held whatever its size,
// and a drain makes room again.
TEST(InputGate, holds_to_the_input_byte_bound) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  using broker::GateOffer;
  struct Step {
    std::size_t size;  // 0 with `drain`: drain instead of offering
    GateOffer want;
    // For a drain step `want` is not looked at.
    bool drain = false;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::size_t held;  // at the end
  };
  const Step held_mib{mib, GateOffer::Held};
  // Four chunks of 1 MiB fill the bound, after which even one byte is dropped, while an empty
  // chunk still counts as held. Behind one held byte a chunk of 4 MiB would make 4 MiB + 1, so it
  // is dropped whole and the gate stays at 1 byte.
  const std::vector<Case> cases = {
      {"the bound fills",
       {held_mib, held_mib, held_mib, held_mib, {mib, GateOffer::Dropped}, {1, GateOffer::Dropped},
        {0, GateOffer::Held}},
       4 * mib},
      {"a lone chunk past the bound", {{5 * mib, GateOffer::Held}, {1, GateOffer::Dropped}}, 5 * mib},
      {"a chunk past the bound behind held bytes", {{1, GateOffer::Held}, {4 * mib, GateOffer::Dropped}}, 1},
      {"a drain makes room", {{5 * mib, GateOffer::Held}, {0, {}, true}, {5 * mib, GateOffer::Held}}, 5 * mib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker::InputGate gate;
    // Before start() the gate lets bytes pass and keeps none, so these four do not show up in the
    // final count.
    EXPECT_EQ(gate.offer(bytes("idle")), GateOffer::Passed);
    gate.start();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // Draining empties the gate but does not end the gating: the 5 MiB offered after it must be
      // Held again, not Passed.
      if (c.steps[i].drain) {
        EXPECT_TRUE(gate.drain()) << "step " << i;
        continue;
      }
      EXPECT_EQ(gate.offer(std::vector<std::uint8_t>(c.steps[i].size, 'g')), c.steps[i].want) << "step " << i;
    }
    // Shows that a dropped chunk leaves no part of itself behind.
    EXPECT_EQ(gate.held.size(), c.held);
  }
}

TEST(CommitDeadline, reads_unsigned_milliseconds_else_five_seconds) {
  struct Case {
    std::optional<std::string> env;
    std::uint64_t want_ms;
  };
  // One leading plus is accepted; spaces, a minus, letters or no digits at all fall back to 5000.
  // The largest 64-bit value is taken as it is, and one more falls back as well instead of
  // wrapping round to 0.
  const std::vector<Case> cases = {
      {std::nullopt, 5000}, {"0", 0},       {"250", 250},    {"+16", 16},   {" 16", 5000},
      {"16 ", 5000},        {"-1", 5000},   {"abc", 5000},   {"", 5000},    {"+", 5000},
      {"18446744073709551615", 18446744073709551615ull},     {"18446744073709551616", 5000},
  };
  for (const auto& c : cases) {
    // The table works because the variable is read again on each call, not once per process.
    if (c.env) ::setenv("ZYL_INJECT_COMMIT_DEADLINE_MS", c.env->c_str(), 1);
    else ::unsetenv("ZYL_INJECT_COMMIT_DEADLINE_MS");
    EXPECT_EQ(broker::inject_commit_deadline().count(), c.want_ms) << c.env.value_or("(unset)");
  }
  ::unsetenv("ZYL_INJECT_COMMIT_DEADLINE_MS");
}

TEST(CommitDeadline, deadline_arithmetic_saturates) {
  const auto now = std::chrono::steady_clock::now();
  // The sum would overflow the clock's range; a wrapped result would lie in the past and fault an
  // injection at once.
  EXPECT_EQ(broker::deadline_after(now, broker::Millis{std::numeric_limits<std::uint64_t>::max()}),
            Deadline::max());
  // The millisecond count itself fits in 64 signed bits, but as nanoseconds it is 10^19, above the
  // limit of about 9.22 * 10^18. The conversion has to be guarded as well as the addition.
  EXPECT_EQ(broker::deadline_after(now, broker::Millis{10'000'000'000'000ull}), Deadline::max());
  EXPECT_EQ(broker::deadline_after(now, broker::Millis{1500}), now + 1500ms);
  EXPECT_EQ(broker::deadline_after(now, broker::Millis{0}), now);
}

// ---- with a translator child ----

TEST_F(TranslationTest, first_line_the_child_reads_is_init) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> computername;
    std::string want;
  };
  // The node name comes from COMPUTERNAME with the blanks around it trimmed; unset gives an empty
  // node, and an empty endpoint is passed on as it is.
  const std::vector<Case> cases = {
      {"ep-7", " box ", R"({"type":"init","endpoint_id":"ep-7","node":"box"})"},
      {"", std::nullopt, R"({"type":"init","endpoint_id":"","node":""})"},
  };
  for (const auto& c : cases) {
    // Makes sure that the first message found below was written by this case's child.
    fs::remove(log_);
    if (c.computername) ::setenv("COMPUTERNAME", c.computername->c_str(), 1);
    else ::unsetenv("COMPUTERNAME");
    auto h = start("silent.sh", c.endpoint);
    ASSERT_TRUE(h);
    // start() may return before the child has read anything, so the log has to be polled.
    ASSERT_TRUE(eventually([&] { return !messages().empty(); }));
    EXPECT_EQ(messages().front(), c.want);
    auto process = h->process;
    h.reset();  // the worker stops the child
    // The next case removes and reuses the same log, so this child must be gone before it starts.
    ASSERT_TRUE(eventually([&] { return reaped(*process); }));
  }
}

TEST_F(TranslationTest, scripted_injection_types_exact_bytes_then_held_input_and_does_not_fault) {
  platform::StderrCapture err;
  auto h = start("scripted.sh");
  ASSERT_TRUE(h);

  // The second round shows that one translator serves several injections and that the gate closes
  // again after it has opened.
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(broker::queue_injection(*h, bytes("do it")));
    // The log is not cleared between rounds, so the count expected is the round number.
    ASSERT_TRUE(eventually([&] { return logged_events() == static_cast<std::size_t>(round); }));
    // The injection is gated from before its event was sent.
    EXPECT_EQ(broker::offer_to_gate(*h, bytes("held")), broker::GateOffer::Held);
    broker::notify_input(*h);  // the fixture answers after this notice
    // Enter, the text, Ctrl-C, and then the input that waited at the gate: held bytes come after
    // what the translator typed.
    const std::string want_round = std::string("\r") + "ls" + "\x03" + "held";
    std::string want;
    // The sink keeps the earlier round too, so round 2 expects the sequence twice: 8 bytes in
    // "\rls\x03held", then 16.
    for (int i = 0; i < round; ++i) want += want_round;
    ASSERT_TRUE(eventually([&] { return sink_->text() == want; })) << sink_->text();
    // The held text can be visible before the gate is open, so its arrival alone does not prove
    // that the next offer will pass.
    ASSERT_TRUE(eventually([&] {
      return !h->gate->lock("test")->gating;
    }));
  }
  EXPECT_EQ(broker::offer_to_gate(*h, bytes("raw")), broker::GateOffer::Passed);
  EXPECT_FALSE(h->faulted->load());
  // One init serves both rounds, and the held bytes do not appear: the translator learns that
  // there was input, not what it was.
  const std::vector<std::string> want_log = {
      R"({"type":"init","endpoint_id":"ep","node":""})", R"({"type":"event","envelope":"do it"})",
      R"({"type":"input"})", R"({"type":"event","envelope":"do it"})", R"({"type":"input"})"};
  EXPECT_EQ(messages(), want_log);
  EXPECT_EQ(err.text().find("TRANSLATION_FAULT"), std::string::npos) << err.text();
}

TEST_F(TranslationTest, bad_lines_are_reported_and_skipped_while_the_injection_goes_on) {
  platform::StderrCapture err;
  auto h = start("bad_lines.sh");
  ASSERT_TRUE(h);
  ASSERT_TRUE(broker::queue_injection(*h, bytes("go")));
  // Waits for the gate as well as the text, so that the whole injection, bad lines included, has
  // been dealt with before standard error is read.
  ASSERT_TRUE(eventually([&] { return !h->gate->lock("test")->gating && sink_->text() == "xok"; }))
      << sink_->text();

  const std::string nv = "data did not match any variant of untagged enum KeyCmd";
  std::istringstream lines(err.text());
  std::vector<std::string> markers;
  // Keeps just the marker lines, so other output on standard error does not upset the indexes
  // below.
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("TRANSLATION_")) markers.push_back(l);
  ASSERT_EQ(markers.size(), 5u) << err.text();
  // The parser's own wording between prefix and quoted line is left open; the other four markers
  // are compared in full.
  EXPECT_TRUE(markers[0].starts_with("TRANSLATION_BIN_BAD_LINE: ")) << markers[0];
  EXPECT_TRUE(markers[0].ends_with(": not json")) << markers[0];
  EXPECT_EQ(markers[1], "TRANSLATION_BIN_BAD_LINE: " + nv + ": {\"delay_ms\":-1}");
  EXPECT_EQ(markers[2], "TRANSLATION_BIN_BAD_LINE: " + nv + ": {\"commit\":\"yes\"}");
  EXPECT_EQ(markers[3], "TRANSLATION_BIN_BAD_LINE: " + nv + ": {\"other\":1}");
  EXPECT_EQ(markers[4], "TRANSLATION_BIN_BAD_LINE: " + nv + ": [\"x\"]");
  EXPECT_FALSE(h->faulted->load());
}

// A bad line as long as a frame would put all of itself, escaped, on
// standard error: only its head is quoted, as in error texts.
TEST_F(TranslationTest, a_long_bad_line_is_quoted_by_its_head_only) {
  platform::StderrCapture err;
  auto h = start("bad_lines.sh");
  ASSERT_TRUE(h);
  ASSERT_TRUE(broker::queue_injection(*h, bytes("long")));
  std::string line;
  // Accepts the marker only once its newline has arrived, since a poll may see the line half
  // written. With no marker yet `at` is npos, `end` takes that value and polling goes on.
  ASSERT_TRUE(eventually([&] {
    const std::string text = err.text();
    const std::size_t at = text.find("TRANSLATION_BIN_BAD_LINE: ");
    const std::size_t end = at == std::string::npos ? at : text.find('\n', at);
    if (end == std::string::npos) return false;
    line = text.substr(at, end - at);
    return true;
  }));
  std::string head;
  // Each control byte is quoted as four characters, so kQuoteCap bytes of the line become 4 *
  // kQuoteCap characters, followed by an ellipsis.
  for (std::size_t i = 0; i < json::kQuoteCap; ++i) head += "\\x01";
  EXPECT_TRUE(line.ends_with(": " + head + "\u2026")) << line.substr(0, 200);
  // The extra 1024 leaves room for the marker and the parse error; a line quoted in full would go
  // far beyond it.
  EXPECT_LT(line.size(), 4 * json::kQuoteCap + 1024) << line.substr(0, 200);
  EXPECT_FALSE(h->faulted->load());
}

TEST_F(TranslationTest, never_committing_translator_faults_at_the_deadline_and_is_killed) {
  ::setenv("ZYL_INJECT_COMMIT_DEADLINE_MS", "300", 1);
  platform::StderrCapture err;
  auto h = start("silent.sh");
  ASSERT_TRUE(h);
  ASSERT_TRUE(broker::queue_injection(*h, bytes("first")));
  ASSERT_TRUE(eventually([&] { return logged_events() == 1; }));
  EXPECT_EQ(broker::offer_to_gate(*h, bytes("held")), broker::GateOffer::Held);

  const std::string marker =
      "TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE — terminating binary, reverting to raw inject\n";
  // The fault line is printed after the raw text has gone out, so once it is seen the flag and the
  // sink can be checked without polling.
  ASSERT_TRUE(eventually([&] { return err.text().find(marker) != std::string::npos; })) << err.text();
  EXPECT_TRUE(h->faulted->load());
  // Nothing was typed: the text goes raw, ahead of the held input.
  EXPECT_EQ(sink_->text(), "firstheld");

  // The fixture outlives the end of its input: only the kill ends it.
  auto pid = logged_pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(eventually([&] { return reaped(*h->process); }));
  // Checked after the reaping: a killed child that nobody has collected still has its /proc entry.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid)));

  // From now on everything is raw.
  EXPECT_FALSE(broker::queue_injection(*h, bytes("later")));
  EXPECT_EQ(broker::offer_to_gate(*h, bytes("later")), broker::GateOffer::Passed);
  // The first and the last match are at the same place, so the marker occurs once.
  EXPECT_EQ(err.text().find(marker), err.text().rfind(marker)) << "one fault line only";
}

TEST_F(TranslationTest, zero_deadline_still_sends_the_event_and_faults_at_once) {
  ::setenv("ZYL_INJECT_COMMIT_DEADLINE_MS", "0", 1);
  platform::StderrCapture err;
  auto h = start("silent.sh");
  ASSERT_TRUE(h);
  ASSERT_TRUE(broker::queue_injection(*h, bytes("now")));
  ASSERT_TRUE(eventually([&] { return h->faulted->load(); }));
  EXPECT_TRUE(eventually([&] {
    return err.text().find("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE") != std::string::npos;
  }));
  // The fault can be flagged before the child has logged what it read, hence a second wait.
  ASSERT_TRUE(eventually([&] { return logged_events() == 1; }));
  EXPECT_EQ(messages().back(), R"({"type":"event","envelope":"now"})");
}

TEST_F(TranslationTest, jobs_queued_behind_a_failed_injection_go_raw_after_the_held_input) {
  ::setenv("ZYL_INJECT_COMMIT_DEADLINE_MS", "60000", 1);
  platform::StderrCapture err;
  auto h = start("hangup.sh");
  ASSERT_TRUE(h);
  ASSERT_TRUE(broker::queue_injection(*h, bytes("first")));
  ASSERT_TRUE(eventually([&] { return logged_events() == 1; }));
  EXPECT_EQ(broker::offer_to_gate(*h, bytes("held;")), broker::GateOffer::Held);
  // Jobs are still accepted while another is under way; true means queued, not typed.
  ASSERT_TRUE(broker::queue_injection(*h, bytes("second;")));
  ASSERT_TRUE(broker::queue_injection(*h, bytes("third")));
  broker::notify_input(*h);  // the fixture closes its output: no commit will come

  ASSERT_TRUE(eventually([&] { return h->faulted->load(); }));
  // "first" goes raw because nothing of it was typed, then the held input, then the waiting jobs
  // in the order they were queued.
  ASSERT_TRUE(eventually([&] { return sink_->text() == "firstheld;second;third"; })) << sink_->text();
  EXPECT_TRUE(eventually([&] {
    return err.text().find("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE — terminating binary, "
                           "reverting to raw inject\n") != std::string::npos;
  })) << err.text();
  EXPECT_FALSE(broker::queue_injection(*h, bytes("later")));
}

// A text line as long as the limit is typed whole; one byte more faults the
// translation with a reason that says so, and the injection's own text then
// goes raw ahead of the input held behind it.
TEST_F(TranslationTest, a_line_up_to_the_limit_is_typed_and_a_longer_one_faults_and_goes_raw) {
  ::setenv("ZYL_INJECT_COMMIT_DEADLINE_MS", "120000", 1);
  // Counts the bytes of the JSON line, not of the text inside it.
  const std::size_t limit = translation::kMaxKeyLine;
  struct Case {
    std::size_t line;
    std::string want;  // at the terminal
    std::string fault;
  };
  // The frame {"text":""} takes 11 bytes, so a line at the limit carries limit - 11 letters. In
  // the second case the job's own text, the number 16777217, goes raw ahead of "held".
  const std::vector<Case> cases = {
      {limit, std::string(limit - 11, 'a') + "held", ""},
      {limit + 1, std::to_string(limit + 1) + "held",
       "TRANSLATION_FAULT: translator line longer than the 16777216-byte frame limit — terminating binary, "
       "reverting to raw inject\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    platform::StderrCapture err;
    auto h = inject_holding("sized_text.sh", std::to_string(c.line));
    ASSERT_TRUE(h);
    ASSERT_TRUE(eventually([&] { return sink_->text().size() >= c.want.size(); })) << sink_->text().size();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, some 16 MiB each, on
    // a mismatch.
    EXPECT_TRUE(sink_->text() == c.want) << sink_->text().size() << " bytes: " << sink_->text().substr(0, 64);
    if (c.fault.empty()) {
      ASSERT_TRUE(eventually([&] { return !h->gate->lock("test")->gating; }));
      EXPECT_FALSE(h->faulted->load());
      EXPECT_EQ(err.text().find("TRANSLATION_FAULT"), std::string::npos) << err.text();
    } else {
      ASSERT_TRUE(eventually([&] { return err.text().find(c.fault) != std::string::npos; })) << err.text();
      EXPECT_TRUE(h->faulted->load());
      // The fault must name the long line and not be reported as a missing commit.
      EXPECT_EQ(err.text().find("no {commit}"), std::string::npos) << err.text();
    }
    release(std::move(h));
  }
}

// An injection that ends without its commit after part of it was typed puts
// nothing of its text raw: the program read the typed part, and the text again
// would double it. One typed in nothing goes raw. Either way held input follows.
TEST_F(TranslationTest, a_failed_injection_goes_raw_only_when_nothing_of_it_was_typed) {
  ::setenv("ZYL_INJECT_COMMIT_DEADLINE_MS", "120000", 1);
  const std::string too_long =
      "TRANSLATION_FAULT: translator line longer than the 16777216-byte frame limit — terminating binary, "
      "reverting to raw inject\n";
  const std::string no_commit =
      "TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE — terminating binary, reverting to raw inject\n";
  struct Case {
    std::string job;
    std::string want;  // at the terminal
    std::string fault;
  };
  // The job name is also the text that would go raw. In the first two cases "PART-" was typed, so
  // the name must not follow it; in the last nothing was typed, so "end" itself appears before
  // "held".
  const std::vector<Case> cases = {
      {"part-long", "PART-held", too_long},
      {"part-end", "PART-held", no_commit},
      {"end", "endheld", no_commit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    platform::StderrCapture err;
    auto h = inject_holding("part_typed.sh", c.job);
    ASSERT_TRUE(h);
    // The fault line comes after what went to the terminal.
    ASSERT_TRUE(eventually([&] { return err.text().find("TRANSLATION_FAULT") != std::string::npos; }));
    EXPECT_EQ(sink_->text(), c.want);
    EXPECT_NE(err.text().find(c.fault), std::string::npos) << err.text();
    release(std::move(h));
  }
}

TEST_F(TranslationTest, translator_that_never_reads_does_not_stall_input) {
  ::setenv("ZYL_INJECT_COMMIT_DEADLINE_MS", "1000", 1);
  platform::StderrCapture err;
  auto h = start("deaf.sh");
  ASSERT_TRUE(h);

  // Far more notices than a pipe holds: each one returns, the excess is dropped.
  for (int i = 0; i < 20000; ++i) broker::notify_input(*h);
  // Asks the pipe directly: WouldBlock shows that it really is full, so the loop above did drop
  // notices and the event below has no room.
  auto again = translation::try_send(*h->process, translation::InputNotice{});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::WouldBlock);

  // The event cannot be written before the deadline: the fault path, and the
  // job itself and the one behind it reach the terminal raw.
  ASSERT_TRUE(broker::queue_injection(*h, bytes("first;")));
  ASSERT_TRUE(broker::queue_injection(*h, bytes("second")));
  ASSERT_TRUE(eventually([&] { return h->faulted->load(); }));
  // Nothing was offered to the gate here, so the two jobs follow each other directly.
  ASSERT_TRUE(eventually([&] { return sink_->text() == "first;second"; })) << sink_->text();
  // The reason differs from the missing commit: the event itself could not be written.
  EXPECT_TRUE(eventually([&] {
    return err.text().find("TRANSLATION_FAULT: stdin write failed — terminating binary, reverting to raw inject\n") !=
           std::string::npos;
  })) << err.text();
  ASSERT_TRUE(eventually([&] { return reaped(*h->process); }));
}

TEST_F(TranslationTest, spawn_failure_degrades_to_raw_with_its_marker_line) {
  platform::StderrCapture err;
  const std::string path = (dir_ / "no-such-translator").string();
  auto h = broker::start_translation(path, "ep", Sink::injector(sink_));
  EXPECT_FALSE(h);
  // Compared in full and without polling: the marker is on standard error by the time
  // start_translation returns, and nothing else is.
  EXPECT_EQ(err.text(), "TRANSLATION_SPAWN_FAILED:" + path +
                            ": no such file or directory (os error 2) — degrading to raw inject\n");
}

TEST_F(TranslationTest, released_handle_stops_the_child_without_a_fault) {
  platform::StderrCapture err;
  auto h = start("silent.sh");
  ASSERT_TRUE(h);
  // Lets the child come up and read its init first, so that the release meets a running translator
  // and not one still starting.
  ASSERT_TRUE(eventually([&] { return logged_pid().has_value() && !messages().empty(); }));
  auto process = h->process;
  // The flag is shared, and this copy keeps it readable after the handle is released.
  auto faulted = h->faulted;
  h.reset();
  ASSERT_TRUE(eventually([&] { return reaped(*process); }));
  EXPECT_FALSE(faulted->load());
  EXPECT_EQ(err.text().find("TRANSLATION_FAULT"), std::string::npos) << err.text();
}

TEST_F(TranslationTest, output_sent_unasked_is_not_kept) {
  // Counts bytes in use in the main heap plus blocks that glibc maps separately; large buffers
  // tend to be of the second kind and would be missed by the first figure.
  auto in_use = [] {
    const auto m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  // Key commands nobody asked for, and one line that never ends.
  for (const char* name : {"flood.sh", "longline.sh"}) {
    SCOPED_TRACE(name);
    fs::remove(log_);
    const std::size_t before = in_use();
    auto h = start(name);
    ASSERT_TRUE(h);
    // Measured only once the fixture has logged "flooded"; any earlier and the figure could miss
    // output still on its way.
    ASSERT_TRUE(eventually([&] {
      auto lines = log_lines();
      return std::find(lines.begin(), lines.end(), "flooded") != lines.end();
    }));
    const std::size_t after = in_use();
    // The bound is added to `before` instead of subtracting, because the unsigned difference would
    // wrap if the heap had shrunk.
    EXPECT_LT(after, before + (std::size_t{4} << 20)) << "grew by " << (after - before) << " bytes";
    // No injection was queued, so the key commands sent unasked must not reach the terminal.
    EXPECT_EQ(sink_->text(), "");
    auto process = h->process;
    h.reset();
    EXPECT_TRUE(eventually([&] { return reaped(*process); }));
  }
}

}  // namespace
