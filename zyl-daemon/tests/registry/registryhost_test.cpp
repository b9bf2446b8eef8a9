// The machine-rekey repair against real registry and roster files, and its JSON writer.
#include "zyl/daemon/registryhost.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zyl/platform/stderr.hpp"

namespace zyl::daemon::registryhost {
namespace {

namespace fs = std::filesystem;

// Works on whole strings, not single characters, so a multi-byte character such as "é" is repeated
// intact; an n of 0 gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Four times 16 characters gives a 64-character hex id. The ids here start with different
// characters, so the eight-character cuts in the marker line (01234567, fedcba98) tell old from
// new.
const std::string kOld = repeat("0123456789abcdef", 4);
const std::string kJoiner = repeat("fedcba9876543210", 4);
const std::string kOther = repeat("77", 32);
const std::string kMachine = repeat("5f3e0a1b", 8);

// Joins the parts as raw text without JSON escaping, so arguments must not hold quotes,
// backslashes or control bytes. `extra` goes right after the last value and has to bring its own
// leading comma, as in `,"future":[1]`.
std::string instance(const std::string& node, std::string_view label, std::string_view machine,
                     std::string_view extra = "") {
  return R"({"node":")" + node + R"(","status":"Active","epoch":1,"node_label":")" +
         std::string(label) + R"(","machine_id":")" + std::string(machine) + "\"" +
         std::string(extra) + "}";
}

// Milliseconds of the system clock since the Unix epoch, the unit and clock the tombstone stamp is
// compared in.
std::uint64_t unix_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

class RekeyRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template has to be a mutable string; the
    // finished path is read back from it.
    std::string tmpl = (fs::temp_directory_path() / "zyl-registry-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    home_ = tmpl;
    fs::create_directories(dir());
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  fs::path dir() const { return home_ / "identity" / "registry"; }

  // Creates the parent folders first, so a test can write to a nested path directly. Old content
  // is truncated, not appended to.
  static void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  // A file that can't be opened reads as an empty string, so the tests check fs::exists where
  // absence itself matters.
  static std::string get(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Every file under the home folder with its content.
  std::map<std::string, std::string> files() const {
    // Keyed by path relative to the home folder: comparing two snapshots shows a file that was
    // added, removed or changed. Folders are left out, so an empty one makes no difference.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_))
      if (e.is_regular_file()) out[e.path().lexically_relative(home_).string()] = get(e.path());
    return out;
  }

  struct Run {
    std::vector<RekeyRecord> records;
    std::string err;
  };
  Run repair(store::RosterStore& roster, std::string_view subnet, const JoinerIntro& intro,
             const std::string& joiner = kJoiner) {
    // The capture has to be in place before the repair runs, and its text is copied into the
    // result before it goes out of scope.
    platform::StderrCapture capture;
    Run r;
    r.records = repair_rekeyed_machine(roster, subnet, joiner, intro, dir());
    r.err = capture.text();
    return r;
  }

  fs::path home_;
};

TEST_F(RekeyRepair, tombstones_old_id_prints_one_line_and_rewrites_both_files) {
  // The old id sits under two keys, with a key the writer does not know;
  // the joiner's own instance and another machine's stay.
  put(dir() / "alpha.json",
      R"({"by_id":{"k1":[)" + instance(kOld, "box", kMachine, R"(,"future":[1])") + "," +
          instance(kJoiner, "box", kMachine) + R"(],"k2":[)" + instance(kOld, "box", kMachine) +
          R"(],"k3":[)" + instance(kOther, "box", "elsewhere") +
          R"(]},"node_labels":{"n":{"label":"box","epoch":3}}})");
  store::RosterStore roster;
  // The two readings bracket the repair, so the stamp can be checked as before <= stamp <= after
  // without a fake clock.
  const std::uint64_t before = unix_ms();
  Run run = repair(roster, "alpha", {"box", kMachine});
  const std::uint64_t after = unix_ms();

  // The old id matches under both k1 and k2, yet it gives one record, one tombstone and one
  // printed line.
  EXPECT_EQ(run.records, (std::vector<RekeyRecord>{{"box", kMachine, kOld, kJoiner}}));
  ASSERT_EQ(roster.tombstones.size(), 1u);
  EXPECT_EQ(roster.tombstones[0].pubkey_hex, kOld);
  EXPECT_EQ(roster.tombstones[0].subnet, "alpha");
  const std::uint64_t stamp = std::stoull(roster.tombstones[0].stamp);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // The tombstone is added without making the old id or the joiner a roster member.
  EXPECT_TRUE(roster.members.empty());
  EXPECT_EQ(run.err,
            "MACHINE_REKEYED:alpha machine 'box' (id 5f3e0a1b…): last seen as 01234567…, now "
            "presents fedcba98… (roster tombstoned — awareness only, not a block)\n");

  // k1 keeps the joiner's instance. k2 held nothing but the old id, so the key itself is gone
  // rather than left with an empty list. k3 has the same label but another machine id and stays.
  // The text is compared exactly: two-space indent, fields in this order, no newline at the end.
  EXPECT_EQ(get(dir() / "alpha.json"),
            "{\n  \"by_id\": {\n    \"k1\": [\n      {\n        \"node\": \"" + kJoiner +
                "\",\n        \"status\": \"Active\",\n        \"epoch\": 1,\n"
                "        \"node_label\": \"box\",\n        \"machine_id\": \"" + kMachine +
                "\"\n      }\n    ],\n    \"k3\": [\n      {\n        \"node\": \"" + kOther +
                "\",\n        \"status\": \"Active\",\n        \"epoch\": 1,\n"
                "        \"node_label\": \"box\",\n        \"machine_id\": \"elsewhere\"\n"
                "      }\n    ]\n  },\n  \"node_labels\": {\n    \"n\": {\n"
                "      \"label\": \"box\",\n      \"epoch\": 3\n    }\n  }\n}");
  EXPECT_EQ(get(dir() / "repair-evict.meta"), "[\n  \"" + kOld + "\"\n]");
  EXPECT_FALSE(fs::exists(dir() / "alpha.json.tmp"));
  // The temporary for repair-evict.meta ends in .json.tmp, not .meta.tmp, because the last
  // extension is replaced.
  EXPECT_FALSE(fs::exists(dir() / "repair-evict.json.tmp"));
}

TEST_F(RekeyRepair, eviction_list_gathers_every_subnet_sorted_and_an_old_tombstone_stays) {
  const std::string old_beta = repeat("00", 32);  // sorts before kOld
  put(dir() / "alpha.json", R"({"by_id":{"k":[)" + instance(kOld, "box", kMachine) + "]}}");
  put(dir() / "beta.json",
      R"({"by_id":{"k":[)" + instance(old_beta, "box", kMachine) + "," +
          instance(kOld, "box", kMachine) + "]}}");
  // Valid JSON of the wrong shape. The first repair treats it as holding no ids and replaces it
  // with a list of its own.
  put(dir() / "repair-evict.meta", R"({"not":"a list"})");
  store::RosterStore roster;
  // Already has a tombstone for this subnet and id, with a stamp no current clock would give, so a
  // rewritten one would show.
  roster.add_tombstone("alpha", kOld, "1");

  Run a = repair(roster, "alpha", {"box", kMachine});
  EXPECT_EQ(a.records.size(), 1u);
  EXPECT_NE(a.err.find("MACHINE_REKEYED:alpha "), std::string::npos);
  EXPECT_EQ(get(dir() / "repair-evict.meta"), "[\n  \"" + kOld + "\"\n]");
  // The eviction is still reported and listed, but the existing tombstone keeps its stamp "1" and
  // gets no twin.
  EXPECT_EQ(roster.tombstones, (std::vector<store::Tombstone>{{kOld, "alpha", "1"}}));

  Run b = repair(roster, "beta", {"box", kMachine});
  EXPECT_EQ(b.records, (std::vector<RekeyRecord>{{"box", kMachine, old_beta, kJoiner},
                                                 {"box", kMachine, kOld, kJoiner}}));
  EXPECT_EQ(std::count(b.err.begin(), b.err.end(), '\n'), 2) << b.err;
  EXPECT_NE(b.err.find("last seen as 00000000…"), std::string::npos) << b.err;
  // kOld was listed by the alpha run and is evicted again here, yet it appears once: {kOld} joined
  // with {old_beta, kOld} gives two sorted entries.
  EXPECT_EQ(get(dir() / "repair-evict.meta"), "[\n  \"" + old_beta + "\",\n  \"" + kOld + "\"\n]");
  // A tombstone belongs to a subnet and an id together, so kOld gets a second one for beta: one
  // from the start plus two new makes three.
  ASSERT_EQ(roster.tombstones.size(), 3u);
  EXPECT_EQ(roster.tombstones[0].stamp, "1");
  EXPECT_EQ(roster.tombstones[1].pubkey_hex, old_beta);
  EXPECT_EQ(roster.tombstones[2].pubkey_hex, kOld);
  EXPECT_EQ(roster.tombstones[2].subnet, "beta");
  // With its last instance gone the registry stays as a file with an empty by_id, and node_labels
  // is written although the input had none.
  EXPECT_EQ(get(dir() / "beta.json"), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
}

TEST_F(RekeyRepair, eviction_list_is_read_and_written_in_one_turn) {
  // Another writer of this process holds the list while the repair runs; what
  // it writes there must survive the repair's update.
  const std::string original =
      R"({"by_id":{"k":[)" + instance(kOld, "box", kMachine) + R"(],"keep":[)" +
      instance(kOther, "x", "y") + "]}}";
  put(dir() / "alpha.json", original);
  const std::string theirs = repeat("ff", 32);
  platform::StderrCapture capture;
  // Held in an optional so the lock can be released in the middle of the test by reset(). It is
  // taken before the thread starts, so the repair can't reach the list first.
  std::optional<store::atomic::PathLock> other(std::in_place, evict_meta_path(dir()));
  store::RosterStore roster;
  std::vector<RekeyRecord> records;
  std::thread repairer([&] {
    records = repair_rekeyed_machine(roster, "alpha", kJoiner, {"box", kMachine}, dir());
  });
  // The registry is rewritten before the list is touched.
  for (int i = 0; i < 60000 && get(dir() / "alpha.json") == original; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(get(dir() / "alpha.json"), original);
  // Written while the lock is still held and after the repair has begun. A repair that had read
  // the list before taking the lock would now overwrite this id with its stale copy.
  put(dir() / "repair-evict.meta", "[\"" + theirs + "\"]");
  // Must come before the join: the repair waits for this lock, so joining first would leave both
  // threads waiting.
  other.reset();
  repairer.join();
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(get(dir() / "repair-evict.meta"), "[\n  \"" + kOld + "\",\n  \"" + theirs + "\"\n]");
}

TEST_F(RekeyRepair, does_nothing_without_a_usable_registry_or_a_match) {
  struct Case {
    const char* what;
    std::string subnet;
    std::string registry;  // the content of <subnet>.json, none when empty
    JoinerIntro intro;
    bool remove_folder = false;
  };
  const std::string own = R"({"by_id":{"k":[)" + instance(kJoiner, "box", kMachine) + "]}}";
  // Written out by hand because instance() puts in a node_label every time, and this case needs
  // the field to be absent.
  const std::string no_label =
      R"({"by_id":{"k":[{"node":")" + kOld + R"(","status":"Active","epoch":1,"machine_id":")" +
      kMachine + R"("}]}})";
  const std::string match = R"({"by_id":{"k":[)" + instance(kOld, "box", kMachine) + "]}}";
  const Case cases[] = {
      {"no registry folder", "alpha", "", {"box", kMachine}, true},
      {"no registry file", "alpha", "", {"box", kMachine}},
      {"not JSON", "alpha", "{", {"box", kMachine}},
      {"not UTF-8", "alpha", "{\"by_id\":{\"\xff\":[]}}", {"box", kMachine}},
      {"an invalid instance", "alpha",
       R"({"by_id":{"k":[)" + instance(kOld, "box", kMachine, R"(,"shell_adapters":null)") + "]}}",
       {"box", kMachine}},
      {"only the joiner's own id", "alpha", own, {"box", kMachine}},
      {"no label never matches an empty one", "alpha", no_label, {"", kMachine}},
      {"label differs in case", "alpha", match, {"Box", kMachine}},
      {"machine id differs", "alpha", match, {"box", kMachine + "0"}},
      {"a subnet name that leaves the folder", "../alpha", match, {"box", kMachine}},
      {"a subnet name with a separator", "x/alpha", match, {"box", kMachine}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from an empty home, so files of the previous case can't affect the match or
    // the snapshot.
    fs::remove_all(home_);
    fs::create_directories(dir());
    // For "../alpha" and "x/alpha" this puts a matching registry exactly where the joined path
    // leads. The repair then has a file it could find, and doing nothing shows that the name was
    // refused.
    if (!c.registry.empty()) put(dir() / (c.subnet + ".json"), c.registry);
    if (c.remove_folder) fs::remove_all(dir());
    // Taken after the case is set up, so the comparison below covers what the repair does and
    // nothing else.
    const auto before = files();
    store::RosterStore roster;
    Run run = repair(roster, c.subnet, c.intro);
    EXPECT_TRUE(run.records.empty());
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(roster.tombstones.empty());
    EXPECT_EQ(files(), before);
  }
}

TEST_F(RekeyRepair, marker_line_cuts_ids_to_eight_characters_and_escapes_peer_text) {
  struct Case {
    const char* what;
    JoinerIntro intro;
    std::string old_id;
    std::string joiner;
    std::string want;
  };
  // Ends with the one newline of the marker line, so an unescaped line break in peer text would
  // make the comparison fail.
  const std::string tail = " (roster tombstoned — awareness only, not a block)\n";
  const Case cases[] = {
      {"short texts are shown whole", {"box", "ab"}, "12", "3",
       "MACHINE_REKEYED:alpha machine 'box' (id ab…): last seen as 12…, now presents 3…" + tail},
      {"characters, not bytes", {"bøx", repeat("é", 9)}, kOld, kJoiner,
       "MACHINE_REKEYED:alpha machine 'bøx' (id " + repeat("é", 8) +
           "…): last seen as 01234567…, now presents fedcba98…" + tail},
      {"a label cannot start a line of its own",
       {"box\nMACHINE_REKEYED:alpha forged\r\x1b[2J\\", "\x07" + kMachine}, kOld, kJoiner,
       "MACHINE_REKEYED:alpha machine 'box\\nMACHINE_REKEYED:alpha forged\\r\\x1b[2J\\\\' (id "
       "\\x075f3e0a1…): last seen as 01234567…, now presents fedcba98…" + tail},
      {"C1 controls too", {"a\xc2\x85z", kMachine}, kOld, kJoiner,
       "MACHINE_REKEYED:alpha machine 'a\\u0085z' (id 5f3e0a1b…): last seen as 01234567…, now "
       "presents fedcba98…" + tail},
      // The joiner's label is its own to choose, of any length.
      {"a long label is cut", {repeat("x", 300), kMachine}, kOld, kJoiner,
       "MACHINE_REKEYED:alpha machine '" + repeat("x", 256) + "...' (id 5f3e0a1b…): last seen as 01234567…, now "
       "presents fedcba98…" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, since the previous repair evicted the instance. Label and
    // machine id start empty because instance() can't escape the control bytes that some cases
    // need.
    put(dir() / "alpha.json",
        R"({"by_id":{"k":[)" + instance(c.old_id, "", "") + "]}}");
    // The instance carries the intro's texts exactly, control bytes included.
    auto doc = net::registry::parse(get(dir() / "alpha.json"));
    ASSERT_TRUE(doc);
    doc->by_id["k"][0].node_label = c.intro.label;
    doc->by_id["k"][0].machine_id = c.intro.machine_id;
    // The dump escapes what the raw text could not. Both fields must equal the intro exactly, or
    // the repair would find no match and print nothing.
    put(dir() / "alpha.json", json::dump(net::registry::to_json(*doc)));
    store::RosterStore roster;
    Run run = repair(roster, "alpha", c.intro, c.joiner);
    EXPECT_EQ(run.records.size(), 1u);
    // The cut to eight counts characters before escaping: \x07 is one, followed by the seven of
    // 5f3e0a1. In the same way nine "é" become eight, which is 16 bytes.
    EXPECT_EQ(run.err, c.want);
  }
}

TEST(WriteJsonAtomic, temporary_name_replaces_the_last_extension) {
  const std::pair<fs::path, fs::path> cases[] = {
      {"/r/alpha.json", "/r/alpha.json.tmp"},
      {"/r/repair-evict.meta", "/r/repair-evict.json.tmp"},
      {"/r/a.b.json", "/r/a.b.json.tmp"},
      {"/r/plain", "/r/plain.json.tmp"},
  };
  // The .meta and .json targets tell replacing from appending: alpha.json gives the same name
  // either way, repair-evict.meta does not. In a.b.json just the last extension goes, and a name
  // without one simply gains .json.tmp.
  for (const auto& [target, want] : cases) EXPECT_EQ(json_temp_path(target), want) << target;
  EXPECT_EQ(registry_path("/r", "alpha"), fs::path("/r/alpha.json"));
  EXPECT_EQ(evict_meta_path("/r"), fs::path("/r/repair-evict.meta"));
}

class WriteJson : public RekeyRepair {
 protected:
  // The delays the writer asked for, in milliseconds and in order.
  std::vector<int> sleeps;
  // Notes each delay instead of waiting, so the retry tests run at once. The function captures the
  // fixture and must not outlive it.
  store::atomic::Sleeper recorder() {
    return [this](std::chrono::milliseconds d) { sleeps.push_back(static_cast<int>(d.count())); };
  }
};

TEST_F(WriteJson, creates_then_replaces_the_target_leaving_no_temporary) {
  const fs::path t = dir() / "alpha.json";
  // The first round finds no target and creates it; the second has to rename over the existing
  // file.
  for (std::string content : {"{}", "[\n  \"x\"\n]"}) {
    ASSERT_TRUE(write_json_atomic(t, content, recorder()));
    EXPECT_EQ(get(t), content);
  }
  EXPECT_FALSE(fs::exists(dir() / "alpha.json.tmp"));
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(WriteJson, rename_that_keeps_failing_is_tried_five_times_and_leaves_the_target) {
  // A non-empty folder cannot be renamed over.
  const fs::path t = dir() / "alpha.json";
  // Creating the parent of "inside" turns the target path itself into a folder with content.
  put(t / "inside", "kept");
  auto r = write_json_atomic(t, "new", recorder());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  // Five tries have four gaps, each twice as long as the one before, and no wait follows the last
  // failure.
  EXPECT_EQ(sleeps, (std::vector<int>{20, 40, 80, 160}));
  EXPECT_EQ(get(t / "inside"), "kept");
  // After giving up, the writer leaves the new content in the temporary file.
  EXPECT_EQ(get(dir() / "alpha.json.tmp"), "new");
}

TEST_F(WriteJson, failed_temporary_write_tries_no_rename) {
  // The writer does not create the parent folder, so opening the temporary already fails, and the
  // error is reported without entering the rename retries.
  const fs::path t = dir() / "missing" / "alpha.json";
  auto r = write_json_atomic(t, "new", recorder());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_FALSE(fs::exists(t));
}

}  // namespace
}  // namespace zyl::daemon::registryhost
