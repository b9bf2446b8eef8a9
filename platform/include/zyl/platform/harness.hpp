// The scenario harness: a small runner shaped like the test runners people
// already know. It lists named scenarios, runs each on a thread of its own
// (all at once unless told otherwise), keeps what a scenario prints and shows
// it only when the scenario fails, and reports on standard output as console
// text, JSON lines or JUnit XML.
//
// Contract for scenario bodies: returning is success; throwing (zyl::Fatal or
// any other exception) is failure, and the exception's text is the report's
// message. A failing scenario ends only itself; the others go on.
//
// Exit status: 0 when every selected scenario passed (none selected counts),
// 1 when one failed, 2 for a bad command line.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zyl::platform::harness {

struct Scenario {
  std::string name;
  std::function<void()> body;
};

enum class Format { Console, Json, Junit };

struct Options {
  std::vector<std::string> filters;  // substrings; a name matching any one runs
  bool exact = false;                // filters must equal the whole name
  bool list = false;
  bool help = false;
  Format format = Format::Console;
  std::optional<std::size_t> threads;  // none: every selected scenario at once
};

// The command line after the program name. A bad one gives the text to show.
std::expected<Options, std::string> parse_args(std::span<const std::string_view> args);
std::string usage(std::string_view program);
bool selected(const Options& options, std::string_view name);

struct Result {
  std::string name;
  bool passed = false;
  std::string message;  // the failure's text
  std::string output;   // what the scenario printed
  double seconds = 0;
};

// Receives the report as it is produced, a line or block at a time.
using Sink = std::function<void(std::string_view)>;

// Runs the selected scenarios of a suite, writing the report to out as
// results arrive (JUnit at the end). Returns the exit status, 0 or 1.
int run(std::string_view suite, std::span<const Scenario> scenarios, const Options& options,
        const Sink& out);

// The whole entry: parse the command line, then help, list or run, with the
// report on standard output and a bad command line explained on standard
// error. Returns the exit status.
int main(std::string_view suite, int argc, char** argv, std::span<const Scenario> scenarios);

// Flushes standard output and error and ends the process at once, without
// running destructors or waiting for other threads.
[[noreturn]] void exit_now(int status);

// ---- captured output ----
// What a scenario prints goes through print(): into the capture of the
// calling thread when it has one (a scenario thread, or a thread that the
// scenario handed its capture to), else to standard error.
class Capture;
using CaptureRef = std::shared_ptr<Capture>;

void print(std::string_view text);
// The calling thread's capture, or null.
CaptureRef current_capture();

// Installs a capture on the calling thread for the scope's lifetime.
class CaptureScope {
 public:
  explicit CaptureScope(CaptureRef capture);
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

 private:
  CaptureRef previous_;
};

// ---- report forms, one result at a time ----
std::string console_line(const Result& r);
std::string json_line(const Result& r);
std::string junit_document(std::string_view suite, std::span<const Result> results,
                           double seconds);
// --list in JUnit form: every named case, each marked skipped.
std::string junit_listing(std::string_view suite, std::span<const std::string_view> names);
// Text made safe for a terminal: control characters other than line breaks
// and tabs are shown as \x1b or \u{9b}, invalid UTF-8 as U+FFFD, so that a
// peer's error text cannot drive the terminal.
std::string console_text(std::string_view text);
// Text made safe for XML 1.0 (invalid UTF-8 and characters XML cannot carry
// become U+FFFD); in attribute form line breaks and tabs are kept as
// character references.
std::string xml_escape(std::string_view text, bool attribute);

}  // namespace zyl::platform::harness
