// The scenario harness: command lines, filters, escaping, report forms and the runner.
#include "zyl/platform/harness.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zyl/proto/fatal.hpp"
#include "zyl/proto/json.hpp"

namespace zyl::platform::harness {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Tests the harness at three levels: parsing and filtering of options, escaping of text, and whole
// runs of small scenario lists. The run tests go through run_suite, which collects what run emits
// into a string beside the exit status, so a report is compared as plain text. Scenario bodies
// often capture locals of the test by reference, which relies on run having finished with them
// before it returns. Reports of concurrent runs are matched by fragments or by name, since
// scenarios may finish in a different order each time.
std::expected<Options, std::string> parse(std::vector<std::string_view> args) {
  return parse_args(args);
}

// Each row lists the full expected options, so it also checks that an option leaves the other
// fields at their defaults. "--test-threads=12 x" must give threads 12 and the filter "x", with
// the format still Console.
TEST(HarnessArgs, accepted_command_lines) {
  struct Case {
    std::vector<std::string_view> args;
    std::vector<std::string> filters;
    bool exact, list, help;
    Format format;
    // Empty means no limit was given on the command line, which is distinct from any number.
    std::optional<std::size_t> threads;
  };
  // Both "--format json" and "--format=junit" are valid spellings, and a repeated option takes its
  // last value. After "--" nothing is read as an option, so "--list" and "-" end up as filters and
  // list stays false.
  const Case cases[] = {
      {{}, {}, false, false, false, Format::Console, {}},
      {{"fetch", "push"}, {"fetch", "push"}, false, false, false, Format::Console, {}},
      {{"--exact", "a"}, {"a"}, true, false, false, Format::Console, {}},
      {{"--list"}, {}, false, true, false, Format::Console, {}},
      {{"-h"}, {}, false, false, true, Format::Console, {}},
      {{"--help"}, {}, false, false, true, Format::Console, {}},
      {{"--format", "json"}, {}, false, false, false, Format::Json, {}},
      {{"--format=junit"}, {}, false, false, false, Format::Junit, {}},
      {{"--format", "json", "--format", "console"}, {}, false, false, false, Format::Console, {}},
      {{"--test-threads", "1"}, {}, false, false, false, Format::Console, 1},
      {{"--test-threads=12", "x"}, {"x"}, false, false, false, Format::Console, 12},
      {{"--", "--list", "-"}, {"--list", "-"}, false, false, false, Format::Console, {}},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    // The streamed part is evaluated only on failure, so error() is not called on a result that
    // holds a value. The first row has no arguments, hence the guard before args[0].
    ASSERT_TRUE(o.has_value()) << (c.args.empty() ? "" : c.args[0]) << ": " << o.error();
    EXPECT_EQ(o->filters, c.filters);
    EXPECT_EQ(o->exact, c.exact);
    EXPECT_EQ(o->list, c.list);
    EXPECT_EQ(o->help, c.help);
    EXPECT_EQ(o->format, c.format);
    EXPECT_EQ(o->threads, c.threads);
  }
}

TEST(HarnessArgs, refused_command_lines_say_why) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view error;
  };
  // A missing value and an empty one are different errors: "--format" at the end needs a value,
  // while "--format=" names the unknown format ''. The twenty-digit count does not fit in 64 bits,
  // so it has to be refused and not wrapped into a small number. "2x" shows that digits followed
  // by other characters are refused too.
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--format"}, "--format needs a value (console, json or junit)"},
      {{"--format", "xml"}, "unknown format 'xml' (expected console, json or junit)"},
      {{"--format="}, "unknown format '' (expected console, json or junit)"},
      {{"--test-threads"}, "--test-threads needs a value"},
      {{"--test-threads", "0"}, "--test-threads takes a positive whole number below 10^9, got '0'"},
      {{"--test-threads=-3"}, "--test-threads takes a positive whole number below 10^9, got '-3'"},
      {{"--test-threads", "99999999999999999999"},
       "--test-threads takes a positive whole number below 10^9, got '99999999999999999999'"},
      {{"--test-threads", "2x"}, "--test-threads takes a positive whole number below 10^9, got '2x'"},
      {{"--list=yes"}, "option --list takes no value"},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    ASSERT_FALSE(o.has_value()) << c.args[0];
    // The whole message is compared, so a change of wording in the parser has to be made here as
    // well.
    EXPECT_EQ(o.error(), c.error);
  }
}

TEST(HarnessArgs, filters_are_substrings_or_whole_names_and_any_one_selects) {
  Options o;
  // With no filters, any name is selected.
  EXPECT_TRUE(selected(o, "anything"));
  // "nothing" matches none of the names below, so a selection shows that one matching filter out
  // of two is enough.
  o.filters = {"fetch", "nothing"};
  EXPECT_TRUE(selected(o, "fetch_lands"));
  EXPECT_TRUE(selected(o, "refetch"));
  EXPECT_FALSE(selected(o, "push"));
  // Exact mode compares whole names: "fetch_lands" was selected as a substring match and now drops
  // out.
  o.exact = true;
  EXPECT_FALSE(selected(o, "fetch_lands"));
  EXPECT_TRUE(selected(o, "fetch"));
}

TEST(HarnessXml, escaping_keeps_text_and_makes_everything_else_safe) {
  struct Case {
    std::string_view in;
    // In attributes a newline or tab must become a character reference, because an XML parser
    // turns the literal character into a space there. In element text both stay as they are.
    bool attribute;
    std::string_view want;
  };
  // Malformed UTF-8 gives one U+FFFD per bad byte: the cut E2 82 gives two, the surrogate ED A0 80
  // three. U+FFFE is well-formed, so its three bytes give a single replacement. The NUL row passes
  // its length, 8, since a plain literal would end at the NUL. The expected text is split before
  // "bel" because a hex escape would otherwise swallow the letters b and e.
  const Case cases[] = {
      {"plain text", false, "plain text"},
      {"<a href=\"x\">&'</a>", false, "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;"},
      {"line1\nline2\ttab", false, "line1\nline2\ttab"},
      {"line1\nline2\ttab", true, "line1&#10;line2&#9;tab"},
      {"cr\r", false, "cr&#13;"},
      {std::string_view("nul\0bel\x07", 8), false, "nul\xEF\xBF\xBD" "bel\xEF\xBF\xBD"},
      {"bad \xFF byte", false, "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82", false, "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", false, "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", false, "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"euro \xE2\x82\xAC and \xF0\x9F\x98\x80", false, "euro \xE2\x82\xAC and \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBE", false, "\xEF\xBF\xBD"},  // U+FFFE is no XML character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xml_escape(c.in, c.attribute), c.want) << c.in;
  }
}

TEST(HarnessConsole, control_characters_cannot_reach_the_terminal) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"plain\n\ttext <&>", "plain\n\ttext <&>"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {std::string_view("nul\0", 4), "nul\\x00"},
      {"del\x7f cr\r", "del\\x7f cr\\x0d"},
      {"csi \xC2\x9B", "csi \\u{9b}"},
      {"bad \xFF", "bad \xEF\xBF\xBD"},
      {"euro \xE2\x82\xAC", "euro \xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(console_text(c.in), c.want) << c.in;
}

struct Report {
  std::string text;
  // Neither of the statuses the tests expect, 0 or 1, so a value that was never set cannot pass
  // for a result.
  int status = -1;
};

// The sink appends pieces in the order they arrive and takes no lock, so run must not call it from
// two threads at once.
Report run_suite(std::span<const Scenario> list, Options o) {
  Report r;
  r.status = run("suite", list, o, [&](std::string_view t) { r.text.append(t); });
  return r;
}

// One pass and two kinds of failure: fatal, and an ordinary exception thrown by the body. Callers
// keep the vector in a local because run_suite takes a span, which does not own the scenarios.
std::vector<Scenario> mixed() {
  return {
      {"passes_quietly",
       [] { print("quiet output that nobody sees\n"); }},
      {"fails_with_fatal",
       [] {
         print("step 1 done\n");
         fatal("dial: connection refused");
       }},
      {"fails_with_other_exception", [] { throw std::runtime_error("boom"); }},
  };
}

TEST(HarnessRun, console_shows_failures_with_their_output_and_a_summary) {
  auto list = mixed();
  auto r = run_suite(list, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.text, HasSubstr("running 3 scenarios\n"));
  EXPECT_THAT(r.text, HasSubstr("scenario passes_quietly ... ok\n"));
  EXPECT_THAT(r.text, HasSubstr("scenario fails_with_fatal ... FAILED\n"));
  // The captured output comes before the reason for the failure, under a heading with the
  // scenario's name.
  EXPECT_THAT(r.text, HasSubstr("---- fails_with_fatal ----\nstep 1 done\nfailed: dial: connection refused\n"));
  EXPECT_THAT(r.text, HasSubstr("failed: boom\n"));
  // No name is expected after the indent, since either of the two failures may be listed first.
  EXPECT_THAT(r.text, HasSubstr("failures:\n    "));
  EXPECT_THAT(r.text, Not(HasSubstr("quiet output")));
  EXPECT_THAT(r.text, HasSubstr("scenario result: FAILED. 1 passed; 2 failed; 0 filtered out; finished in "));
}

TEST(HarnessRun, all_passing_exits_zero_and_filtered_ones_are_counted) {
  auto list = mixed();
  Options o;
  // Matches passes_quietly alone, so one of the three runs, the other two count as filtered out,
  // and neither failure can affect the status.
  o.filters = {"quiet"};
  auto r = run_suite(list, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.text, HasSubstr("running 1 scenario\n"));
  EXPECT_THAT(r.text, HasSubstr("scenario result: ok. 1 passed; 0 failed; 2 filtered out;"));
  EXPECT_THAT(r.text, Not(HasSubstr("failures:")));

  // A filter that matches nothing is not an error: no scenario runs, three are filtered out and
  // the status is still 0.
  o.filters = {"no_such"};
  r = run_suite(list, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.text, HasSubstr("0 passed; 0 failed; 3 filtered out;"));
}

TEST(HarnessRun, json_gives_one_event_per_scenario_and_a_summary) {
  auto list = mixed();
  Options o;
  o.format = Format::Json;
  auto r = run_suite(list, o);
  EXPECT_EQ(r.status, 1);
  std::vector<json::Value> events;
  std::size_t pos = 0;
  // Takes one line at a time and parses it alone, so an event spread over two lines would fail to
  // parse. An event without its final newline stops the test.
  while (pos < r.text.size()) {
    auto nl = r.text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "every event ends its line";
    auto v = json::parse(std::string_view(r.text).substr(pos, nl - pos));
    ASSERT_TRUE(v.has_value()) << v.error();
    events.push_back(*v);
    pos = nl + 1;
  }
  ASSERT_EQ(events.size(), 4u);
  std::map<std::string, json::Value> by_name;
  // Three scenario events and then the summary, which must come last. The first three are looked
  // up by name because their order depends on which scenario finishes first.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["type"], "scenario");
    by_name[events[i]["name"].get<std::string>()] = events[i];
  }
  EXPECT_EQ(by_name["passes_quietly"]["event"], "ok");
  // A passing scenario has no output key at all, although this one did print.
  EXPECT_FALSE(by_name["passes_quietly"].contains("output"));
  EXPECT_EQ(by_name["fails_with_fatal"]["event"], "failed");
  EXPECT_EQ(by_name["fails_with_fatal"]["message"], "dial: connection refused");
  EXPECT_EQ(by_name["fails_with_fatal"]["output"], "step 1 done\n");
  const auto& summary = events[3];
  EXPECT_EQ(summary["type"], "suite");
  EXPECT_EQ(summary["event"], "failed");
  EXPECT_EQ(summary["passed"], 1);
  EXPECT_EQ(summary["failed"], 2);
  EXPECT_EQ(summary["filtered_out"], 0);
  // The duration differs from run to run, so only its type is checked.
  EXPECT_TRUE(summary["exec_time"].is_number());
}

TEST(HarnessRun, list_names_the_selected_scenarios_in_order_and_runs_none) {
  std::atomic<int> ran{0};
  // The names are not in alphabetical order, so the expected text tells list order from sorted
  // order. The filter "_" keeps the first two and leaves out "other".
  std::vector<Scenario> list = {{"b_first", [&] { ++ran; }}, {"a_second", [&] { ++ran; }},
                                {"other", [&] { ++ran; }}};
  Options o;
  o.list = true;
  o.filters = {"_"};
  auto r = run_suite(list, o);
  EXPECT_EQ(r.status, 0);
  // The text holds no times, so the whole report can be compared. The JSON form below ends without
  // a summary event.
  EXPECT_EQ(r.text, "b_first: scenario\na_second: scenario\n\n2 scenarios\n");
  o.format = Format::Json;
  r = run_suite(list, o);
  EXPECT_EQ(r.text,
            "{\"type\":\"scenario\",\"event\":\"listed\",\"name\":\"b_first\"}\n"
            "{\"type\":\"scenario\",\"event\":\"listed\",\"name\":\"a_second\"}\n");
  // Covers both listings above, console and JSON.
  EXPECT_EQ(ran.load(), 0);
}

// Each scenario waits until the other has started: this only ends when both
// run at the same time, which is the default.
TEST(HarnessRun, scenarios_run_at_once_by_default) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  // The first to arrive waits and thereby releases the mutex; the second raises started to 2,
  // wakes the first and finds its own condition already true. Run one after the other, the first
  // would give up after 60 seconds and fail, so the test ends instead of hanging. The default must
  // therefore allow two threads even on a machine with one core.
  auto meet = [&] {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return started == 2; })) {
      fatal("the other scenario never started");
    }
  };
  std::vector<Scenario> list = {{"one", meet}, {"two", meet}};
  auto r = run_suite(list, {});
  EXPECT_EQ(r.status, 0) << r.text;
}

TEST(HarnessRun, test_threads_bounds_how_many_run_at_once) {
  std::atomic<int> now{0}, most{0};
  auto body = [&] {
    int n = ++now;
    int m = most.load();
    // Raises most to n unless another thread has already stored something as high. A failed
    // exchange reloads m: with n 2 and m 1, finding 3 there ends the loop and leaves the 3 in
    // place.
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
    // Gives another scenario a chance to start while this one still counts as running, so an
    // overlap would show in most.
    std::this_thread::yield();
    --now;
  };
  // Six entries share one name, and each still runs and is counted by itself.
  std::vector<Scenario> list(6, Scenario{"s", body});
  Options o;
  o.threads = 1;
  auto r = run_suite(list, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(most.load(), 1);
  EXPECT_THAT(r.text, HasSubstr("6 passed"));
}

TEST(HarnessRun, output_of_a_thread_given_the_capture_belongs_to_the_scenario) {
  std::vector<Scenario> list = {{"worker_prints", [] {
                                   // The capture belongs to a thread, so the scenario fetches its
                                   // own here and hands it to the worker.
                                   auto capture = current_capture();
                                   ASSERT_NE(capture, nullptr);
                                   std::thread t([capture] {
                                     // Has to stay alive while the worker prints; it ties this
                                     // thread's output to the scenario's capture.
                                     CaptureScope scope(capture);
                                     print("from the worker\n");
                                   });
                                   // Joined before the failure, so the worker's text is already
                                   // captured when the report is made and no joinable thread is
                                   // destroyed as the body ends.
                                   t.join();
                                   fatal("stop");
                                 }}};
  auto r = run_suite(list, {});
  EXPECT_THAT(r.text, HasSubstr("---- worker_prints ----\nfrom the worker\nfailed: stop\n"));
  EXPECT_EQ(current_capture(), nullptr) << "the test thread has no capture";
}

TEST(HarnessRun, junit_document_names_every_case_and_escapes_failures) {
  // Results are built by hand, so the times are fixed and can be compared: 0.25 must be written as
  // 0.250.
  std::vector<Result> results = {
      {"ok_case", true, "", "", 0.25},
      {"bad<case>", false, "want \"a\" & got 'b'\n", "out <put>", 1.5},
  };
  auto doc = junit_document("suite&co", results, 2.0);
  EXPECT_THAT(doc, HasSubstr("<testsuite name=\"suite&amp;co\" tests=\"2\" failures=\"1\""));
  EXPECT_THAT(doc, HasSubstr("<testcase classname=\"suite&amp;co\" name=\"ok_case\" time=\"0.250\"/>"));
  EXPECT_THAT(doc, HasSubstr("name=\"bad&lt;case&gt;\" time=\"1.500\">"));
  // The same message appears twice: as an attribute, where its newline becomes &#10;, and as
  // element text, where the newline stays literal.
  EXPECT_THAT(doc, HasSubstr("message=\"want &quot;a&quot; &amp; got &apos;b&apos;&#10;\">"
                             "want &quot;a&quot; &amp; got &apos;b&apos;\n</failure>"));
  EXPECT_THAT(doc, HasSubstr("<system-out>out &lt;put&gt;</system-out>"));
}

}  // namespace
}  // namespace zyl::platform::harness
