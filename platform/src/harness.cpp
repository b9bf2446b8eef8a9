// The scenario harness: its command line, the console, JSON and JUnit reports, and the runner.
#include "zyl/platform/harness.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "zyl/platform/stderr.hpp"
#include "zyl/proto/error.hpp"
#include "zyl/proto/json.hpp"

namespace zyl::platform::harness {

// ---- captured output ----

class Capture {
 public:
  // Locked because several threads may share one capture: a scenario's helpers can install the
  // same one through CaptureScope.
  void append(std::string_view text) {
    std::lock_guard lock(mu_);
    text_.append(text);
  }
  // Moves the text out while the lock is held, leaving the capture for its next user without it.
  std::string take() {
    std::lock_guard lock(mu_);
    return std::move(text_);
  }

 private:
  std::mutex mu_;
  std::string text_;  // guarded by mu_
};

namespace {
// Set per thread, so scenarios running at once do not mix their output. A thread that a scenario
// starts begins with none.
thread_local CaptureRef t_capture;
}

// Text goes to the calling thread's capture, or straight to standard error when it has none.
void print(std::string_view text) {
  if (t_capture) {
    t_capture->append(text);
  } else {
    write_stderr(text);
  }
}

// A scenario passes this to a thread it starts, which opens a CaptureScope with it; otherwise that
// thread's prints bypass the report.
CaptureRef current_capture() { return t_capture; }

// Remembers what was installed before, so scopes can nest; each must end on the thread that opened
// it, since t_capture is per thread.
CaptureScope::CaptureScope(CaptureRef capture) : previous_(std::exchange(t_capture, capture)) {}
CaptureScope::~CaptureScope() { t_capture = std::move(previous_); }

// ---- command line ----

namespace {

std::optional<Format> format_named(std::string_view s) {
  if (s == "console") return Format::Console;
  if (s == "json") return Format::Json;
  if (s == "junit") return Format::Junit;
  return std::nullopt;
}

std::optional<std::size_t> positive(std::string_view s) {
  // Nine digits at most keep the sum below 10^9, so it cannot overflow. Leading zeros count as
  // digits: "007" gives 7, while ten zeros are refused for length.
  if (s.empty() || s.size() > 9) return std::nullopt;
  std::size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace

// Walks the arguments once and stops at the first bad one, returning the message that main prints.
// When an option is repeated, the last value wins, while filters add up.
std::expected<Options, std::string> parse_args(std::span<const std::string_view> args) {
  Options o;
  bool positional_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" and an empty argument count as filters; after "--" so does everything else, which
    // lets a filter begin with a dash.
    if (positional_only || a.empty() || a[0] != '-' || a == "-") {
      o.filters.emplace_back(a);
      continue;
    }
    if (a == "--") {
      positional_only = true;
      continue;
    }
    // --name=value or --name value for the options that take one.
    std::string_view name = a;
    std::optional<std::string_view> value;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      // For "--format=json" name becomes "--format" and value "json"; without "=" name stays the
      // whole argument.
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    auto take_value = [&]() -> std::expected<std::string_view, std::string> {
      if (value) return *value;
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", name));
      // Advancing i consumes the next argument whatever it looks like: "--format --list" is
      // reported as the unknown format '--list'.
      return args[++i];
    };
    if (name == "--format") {
      auto v = take_value();
      if (!v) return std::unexpected(v.error() + " (console, json or junit)");
      auto f = format_named(*v);
      if (!f) {
        return std::unexpected(
            fmt::format("unknown format '{}' (expected console, json or junit)", *v));
      }
      o.format = *f;
    } else if (name == "--test-threads") {
      auto v = take_value();
      if (!v) return std::unexpected(v.error());
      auto n = positive(*v);
      if (!n) {
        return std::unexpected(fmt::format(
            "--test-threads takes a positive whole number below 10^9, got '{}'", *v));
      }
      o.threads = *n;
    } else if (value) {
      // Reached by a "=" on anything but the two options above, so from here on the argument has
      // no value and can be compared whole.
      return std::unexpected(fmt::format("option {} takes no value", name));
    } else if (a == "--exact") {
      o.exact = true;
    } else if (a == "--list") {
      o.list = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else {
      return std::unexpected(fmt::format("unknown option '{}'", a));
    }
  }
  return o;
}

std::string usage(std::string_view program) {
  return fmt::format(
      "Usage: {} [OPTIONS] [FILTER...]\n"
      "\n"
      "Runs the end-to-end scenarios. A scenario runs when its name contains any\n"
      "FILTER (equals one, with --exact); with no FILTER every scenario runs.\n"
      "\n"
      "Options:\n"
      "  --list               list the selected scenarios instead of running them\n"
      "  --exact              a FILTER must equal the whole name\n"
      "  --format FORMAT      console (default), json (one JSON object a line)\n"
      "                       or junit (JUnit XML)\n"
      "  --test-threads N     run at most N scenarios at once (default: all)\n"
      "  -h, --help           show this text\n"
      "\n"
      "What a scenario prints is shown only when it fails.\n"
      "Exit status: 0 when every selected scenario passed, 1 when one failed,\n"
      "2 for a bad command line.\n",
      program);
}

// One matching filter is enough. Without exact, an empty filter is found in any name and so
// selects everything.
bool selected(const Options& options, std::string_view name) {
  if (options.filters.empty()) return true;
  for (const auto& f : options.filters) {
    if (options.exact ? name == f : name.find(f) != std::string_view::npos) return true;
  }
  return false;
}

// ---- report forms ----

namespace {

// 1.23456 becomes 1234.56, then 1235, then 1.235.
double millis_rounded(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

// Decodes one UTF-8 sequence at s[i]; none when it is not well formed
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<std::pair<char32_t, std::size_t>> utf8_at(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    // The lead byte gives the length, its own payload bits and the smallest value that needs this
    // length; a smaller result is an overlong form.
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is malformed; checking first keeps the loop inside
  // s.
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: C3 A9 starts with 3, and 3 * 64 + 0x29 gives 0xE9.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

// The characters XML 1.0 allows in a document. The others may not appear even as numeric
// references, so xml_escape replaces them.
bool xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string secs(double s) { return fmt::format("{:.3f}", s); }

}  // namespace

namespace {

// Rewrites text one character at a time: invalid UTF-8 becomes U+FFFD, and
// each character goes through escape(cp, out), which appends its own form
// or returns false to keep the character as it is.
template <class Escape>
std::string rewrite_utf8(std::string_view text, Escape escape) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size();) {
    auto d = utf8_at(text, i);
    if (!d) {
      out += kReplacement;
      // Steps over one byte, not a whole sequence, so that a valid character right after a broken
      // lead byte survives. The cut-off pair E2 82 therefore yields two replacements.
      ++i;
      continue;
    }
    auto [cp, len] = *d;
    if (!escape(cp, out)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::string xml_escape(std::string_view text, bool attribute) {
  return rewrite_utf8(text, [attribute](char32_t cp, std::string& out) {
    const char* e = nullptr;
    if (!xml_char(cp)) {
      // Added below as a C string, which works because the view covers a whole literal and its
      // terminating NUL.
      e = kReplacement.data();
    } else if (cp == '&') {
      e = "&amp;";
    } else if (cp == '<') {
      e = "&lt;";
    } else if (cp == '>') {
      e = "&gt;";
    } else if (cp == '"') {
      e = "&quot;";
    } else if (cp == '\'') {
      e = "&apos;";
    } else if (cp == '\r') {
      e = "&#13;";  // a raw CR would be normalised away by the reader
    } else if (attribute && cp == '\n') {
      // A reader turns raw line breaks and tabs in an attribute into spaces; in element text they
      // survive and stay raw.
      e = "&#10;";
    } else if (attribute && cp == '\t') {
      e = "&#9;";
    }
    if (e != nullptr) out += e;
    return e != nullptr;
  });
}

std::string console_text(std::string_view text) {
  return rewrite_utf8(text, [](char32_t cp, std::string& out) {
    if ((cp < 0x20 && cp != '\n' && cp != '\t') || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp >= 0x80 && cp <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
    } else {
      return false;
    }
    return true;
  });
}

std::string console_line(const Result& r) {
  return fmt::format("scenario {} ... {}\n", console_text(r.name), r.passed ? "ok" : "FAILED");
}

std::string json_line(const Result& r) {
  json::Value v = json::Value::object();
  v["type"] = "scenario";
  v["name"] = r.name;
  v["event"] = r.passed ? "ok" : "failed";
  v["exec_time"] = millis_rounded(r.seconds);
  // Message and output are added for failures alone, as in the other formats.
  if (!r.passed) {
    v["message"] = r.message;
    v["output"] = r.output;
  }
  return json::dump(v) + "\n";
}

std::string junit_document(std::string_view suite, std::span<const Result> results,
                           double seconds) {
  std::size_t failures = 0;
  // Counted ahead of the cases because the totals are attributes of the opening tags.
  for (const auto& r : results) failures += r.passed ? 0 : 1;
  const std::string name = xml_escape(suite, true);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format("<testsuites name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"0\" time=\"{}\">\n",
                     name, results.size(), failures, secs(seconds));
  out += fmt::format(
      "  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"0\" skipped=\"0\" "
      "time=\"{}\">\n",
      name, results.size(), failures, secs(seconds));
  for (const auto& r : results) {
    out += fmt::format("    <testcase classname=\"{}\" name=\"{}\" time=\"{}\"", name,
                       xml_escape(r.name, true), secs(r.seconds));
    if (r.passed) {
      out += "/>\n";
      continue;
    }
    out += ">\n";
    // The message appears twice under different rules: its line breaks become references in the
    // attribute and stay as they are in the element's text.
    out += fmt::format("      <failure type=\"fatal\" message=\"{}\">{}</failure>\n",
                       xml_escape(r.message, true), xml_escape(r.message, false));
    if (!r.output.empty()) {
      out += fmt::format("      <system-out>{}</system-out>\n", xml_escape(r.output, false));
    }
    out += "    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

std::string junit_listing(std::string_view suite, std::span<const std::string_view> names) {
  // Listed, not run: each case is skipped, so that no reader counts it passed.
  const std::string name = xml_escape(suite, true);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format("<testsuites name=\"{}\" tests=\"{}\" failures=\"0\" errors=\"0\">\n", name, names.size());
  out += fmt::format("  <testsuite name=\"{}\" tests=\"{}\" failures=\"0\" errors=\"0\" skipped=\"{}\">\n", name,
                     names.size(), names.size());
  for (auto n : names) {
    out += fmt::format("    <testcase classname=\"{}\" name=\"{}\">\n      <skipped message=\"listed, not run\"/>\n"
                       "    </testcase>\n",
                       name, xml_escape(n, true));
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

// ---- running ----

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a body on the calling thread and turns whatever it throws into a failed result. Nothing may
// escape, because an exception leaving a thread's function ends the process.
Result run_one(const Scenario& s) {
  Result r;
  r.name = s.name;
  auto capture = std::make_shared<Capture>();
  const auto start = Clock::now();
  {
    // The inner block ends the scope before the output is taken, so this thread's capture is
    // uninstalled by then.
    CaptureScope scope(capture);
    try {
      s.body();
      // Reached when the body returns normally; throwing is how a scenario fails.
      r.passed = true;
    } catch (const std::exception& e) {
      r.message = e.what();
    } catch (...) {
      r.message = "unknown exception";
    }
  }
  r.seconds = seconds_since(start);
  // Text that a thread left running by the body prints after this is not in the result.
  r.output = capture->take();
  return r;
}

// Finished results, handed from scenario threads to the reporting thread.
struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::size_t, Result>> done;  // guarded by mu
};

// Lists the failures twice, first with their output and then by name, so the names stand together
// at the end however long the output was. One call to out writes it all.
void write_failures(const std::vector<Result>& results, const Sink& out) {
  std::string text = "\nfailures:\n";
  for (const auto& r : results) {
    if (r.passed) continue;
    text += fmt::format("\n---- {} ----\n", console_text(r.name));
    text += console_text(r.output);
    // Output that stops in the middle of a line is ended here, so that "failed:" starts a line of
    // its own.
    if (!r.output.empty() && r.output.back() != '\n') text += '\n';
    text += fmt::format("failed: {}\n", console_text(r.message));
  }
  text += "\nfailures:\n";
  for (const auto& r : results) {
    if (!r.passed) text += fmt::format("    {}\n", console_text(r.name));
  }
  out(text);
}

}  // namespace

// Selects, then lists or runs, and returns 0 or 1. Scenario threads hand results over through
// finished; this thread alone starts and joins them, calls out and updates the counters, so those
// need no lock. With nothing selected the loop is skipped and the result is ok.
int run(std::string_view suite, std::span<const Scenario> scenarios, const Options& options,
        const Sink& out) {
  std::vector<const Scenario*> chosen;
  for (const auto& s : scenarios) {
    if (selected(options, s.name)) chosen.push_back(&s);
  }
  const std::size_t filtered_out = scenarios.size() - chosen.size();

  if (options.list) {
    if (options.format == Format::Junit) {
      std::vector<std::string_view> names;
      for (const auto* s : chosen) names.push_back(s->name);
      out(junit_listing(suite, names));
      return 0;
    }
    std::string text;
    for (const auto* s : chosen) {
      if (options.format == Format::Json) {
        json::Value v = json::Value::object();
        v["type"] = "scenario";
        v["event"] = "listed";
        v["name"] = s->name;
        text += json::dump(v) + "\n";
      } else {
        text += fmt::format("{}: scenario\n", s->name);
      }
    }
    if (options.format != Format::Json) {
      text += fmt::format("\n{} scenario{}\n", chosen.size(), chosen.size() == 1 ? "" : "s");
    }
    out(text);
    return 0;
  }

  if (options.format == Format::Console) {
    out(fmt::format("\nrunning {} scenario{}\n", chosen.size(), chosen.size() == 1 ? "" : "s"));
  }

  const auto start = Clock::now();
  // Must be at least 1 when anything is chosen, or the loop below makes no progress; positive()
  // refuses 0 on the command line.
  const std::size_t limit = options.threads.value_or(chosen.size());
  Finished finished;
  std::vector<std::thread> threads(chosen.size());
  // Held in the order of selection, which the failure list and the JUnit report follow; console
  // and JSON lines appear in the order of finishing.
  std::vector<Result> results(chosen.size());
  std::size_t next = 0, running = 0, reported = 0, failed = 0;

  auto report = [&](std::size_t index, Result r) {
    if (options.format == Format::Console) out(console_line(r));
    if (options.format == Format::Json) out(json_line(r));
    failed += r.passed ? 0 : 1;
    results[index] = std::move(r);
    ++reported;
  };

  while (reported < chosen.size()) {
    // Tops up to the limit. With five scenarios and a limit of 2, numbers 0 and 1 start, and
    // number 2 waits until either has been joined.
    while (running < limit && next < chosen.size()) {
      const std::size_t index = next++;
      const Scenario* s = chosen[index];
      try {
        // The thread holds a pointer into scenarios and a reference to finished; both stay valid
        // because the loop below joins each started thread before run returns.
        threads[index] = std::thread([s, index, &finished] {
          Result r = run_one(*s);
          std::lock_guard lock(finished.mu);
          finished.done.emplace_back(index, std::move(r));
          finished.cv.notify_one();
        });
        ++running;
      } catch (const std::system_error& e) {
        // The scenario counts as failed and was not added to running, so the loop does not wait
        // for a result that cannot come.
        Result r;
        r.name = s->name;
        r.message = fmt::format("failed to start the scenario's thread: {}", e.what());
        report(index, std::move(r));
      }
    }
    // Nothing runs and nothing is left to start, because each remaining start failed and was
    // reported above. Waiting would block for ever; the loop condition now ends the loop.
    if (running == 0) continue;
    std::pair<std::size_t, Result> item;
    {
      std::unique_lock lock(finished.mu);
      // The predicate is tested before sleeping, so a result queued before this point is not
      // missed.
      finished.cv.wait(lock, [&] { return !finished.done.empty(); });
      item = std::move(finished.done.front());
      finished.done.pop_front();
    }
    // The result is queued just before the thread ends, so this join is short; the slot is freed
    // once the thread is gone.
    threads[item.first].join();
    --running;
    report(item.first, std::move(item.second));
  }

  const double total = seconds_since(start);
  const std::size_t passed = chosen.size() - failed;
  switch (options.format) {
    case Format::Console:
      // By now each index holds its result, so the full texts can follow the one-line reports
      // without being mixed into them.
      if (failed > 0) write_failures(results, out);
      out(fmt::format("\nscenario result: {}. {} passed; {} failed; {} filtered out; "
                      "finished in {:.2f}s\n\n",
                      failed ? "FAILED" : "ok", passed, failed, filtered_out, total));
      break;
    case Format::Json: {
      json::Value v = json::Value::object();
      v["type"] = "suite";
      v["event"] = failed ? "failed" : "ok";
      v["passed"] = passed;
      v["failed"] = failed;
      v["filtered_out"] = filtered_out;
      v["exec_time"] = millis_rounded(total);
      out(json::dump(v) + "\n");
      break;
    }
    case Format::Junit:
      out(junit_document(suite, results, total));
      break;
  }
  return failed ? 1 : 0;
}

// Turns the command line into an exit status: 2 for bad options, 1 when the report could not be
// written, and otherwise what run returns.
int main(std::string_view suite, int argc, char** argv, std::span<const Scenario> scenarios) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // argv may be empty or start with a null pointer; the suite's name then stands in for the
  // program.
  std::string_view program = argc > 0 && argv[0] ? argv[0] : suite;
  if (auto slash = program.rfind('/'); slash != std::string_view::npos) {
    program = program.substr(slash + 1);
  }
  auto options = parse_args(args);
  if (!options) {
    write_stderr(fmt::format("{}: {}\nRun '{} --help' for the options.\n", program,
                             options.error(), program));
    return 2;
  }
  // The report is what a run gives: one that cannot be written (a full
  // disk, a reader gone) fails the run rather than pass unseen.
  int write_errno = 0;
  auto to_stdout = [&write_errno](std::string_view text) {
    // Cleared first, so that an old error is not blamed on this write; if the failure sets none,
    // EIO is reported.
    errno = 0;
    // Flushing each piece shows results as scenarios finish and brings out a write error that
    // buffering would hide.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
      // The first error is kept, since later ones are often just its consequence.
      if (write_errno == 0) write_errno = errno != 0 ? errno : EIO;
    }
  };
  int status = 0;
  if (options->help) {
    to_stdout(usage(program));
  } else {
    status = run(suite, scenarios, *options, to_stdout);
  }
  if (write_errno != 0) {
    write_stderr(fmt::format("{}: cannot write the report to standard output: {}\n", program,
                             IoError::from_errno(write_errno).message));
    return 1;
  }
  return status;
}

// Ends the process at once, without static destructors or exit handlers, even while other threads
// run. _exit does not flush stdio, so both streams are flushed by hand first.
void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace zyl::platform::harness
