// Paired trials run in groups, each group in a fresh copy of the bench.
//
// A node keeps every stream's backlog while it runs, so a process that ran
// many 256 MiB trials holds gigabytes; and what one process happens to get
// (where its long-lived threads settle, how its memory is laid out) shifts
// all its trials alike. A fresh process per group keeps memory bounded and
// samples that shift once per group instead of once per run.
//
// The parent calls run_groups; each child finds itself with group_child,
// runs its trials, and appends one row of numbers per trial with write_row.
// Children share the parent's standard output, so their trial lines appear
// as they happen.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace zyl::bench {

struct GroupChild {
  int index = 0;                  // 0 for the first group
  std::filesystem::path results;  // where its rows go
  std::vector<std::string> args;  // what the parent passed on
};

// This process as a group: `bench --group INDEX RESULTS ARGS...`.
inline std::optional<GroupChild> group_child(int argc, char** argv) {
  if (argc < 4 || std::string(argv[1]) != "--group") return std::nullopt;
  GroupChild g;
  g.index = std::atoi(argv[2]);
  g.results = argv[3];
  for (int i = 4; i < argc; ++i) g.args.emplace_back(argv[i]);
  return g;
}

inline void write_row(const std::filesystem::path& results, const std::vector<double>& row) {
  std::ofstream out(results, std::ios::app);
  for (std::size_t i = 0; i < row.size(); ++i) out << (i ? " " : "") << row[i];
  out << '\n';
}

// Runs `groups` children one after another and gives every row they wrote,
// in order; the error names the first group that failed.
inline std::expected<std::vector<std::vector<double>>, std::string> run_groups(int groups,
                                                                               const std::filesystem::path& dir,
                                                                               const std::vector<std::string>& args) {
  std::vector<std::vector<double>> rows;
  for (int g = 0; g < groups; ++g) {
    const auto results = dir / ("group-" + std::to_string(g) + ".rows");
    std::vector<std::string> argv{"/proc/self/exe", "--group", std::to_string(g), results.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = -1;
    if (::posix_spawn(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0)
      return std::unexpected("group " + std::to_string(g) + " could not start");
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return std::unexpected("group " + std::to_string(g) + " failed");
    std::ifstream in(results);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::vector<double> row;
      for (double v; fields >> v;) row.push_back(v);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace zyl::bench
