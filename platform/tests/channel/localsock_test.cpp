// The local-socket layer over real Unix-domain sockets.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zyl/platform/localsock.hpp"

using namespace zyl;
namespace ls = zyl::platform::localsock;
namespace fs = std::filesystem;

namespace {

class LocalSock : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zyl-ls-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "sock";
    ls::set_runtime_dir(dir_);
  }
  void TearDown() override {
    ls::set_runtime_dir(std::nullopt);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_, dir_;
};

TEST_F(LocalSock, names_that_cannot_be_a_socket_file_are_refused) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"broker", true},
      {"a.b-c_d", true},
      {"", false},
      {"a/b", false},
      {"../x", false},
      {".", false},
      {"..", false},
      {std::string("a\0b", 3), false},
      {std::string(200, 'n'), false},
  };
  for (const auto& c : cases) {
    auto p = ls::socket_path(c.name);
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(p.error().kind, ErrorKind::InvalidInput) << c.name;
      auto l = ls::Listener::bind(c.name);
      EXPECT_FALSE(l) << c.name;
      auto s = ls::connect(c.name);
      EXPECT_FALSE(s) << c.name;
    }
  }
}

TEST_F(LocalSock, folder_is_private_and_socket_is_0600) {
  auto l = ls::Listener::bind("modes");
  ASSERT_TRUE(l) << l.error().message;
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((dir_ / "modes").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Made by us, it holds the sockets itself, for every later look too.
  EXPECT_EQ(ls::runtime_dir().value_or(fs::path()), dir_);
  EXPECT_TRUE(ls::connect("modes"));
}

TEST_F(LocalSock, folder_that_is_a_link_is_refused) {
  fs::create_directory(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", dir_);
  auto l = ls::Listener::bind("x");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, ErrorKind::PermissionDenied);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "x"));
}

TEST_F(LocalSock, folder_of_another_user_is_refused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  auto l = ls::Listener::bind("x");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, ErrorKind::PermissionDenied);
}

// An environment variable set, or unset, for the test's length.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
    ls::set_runtime_dir(std::nullopt);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// ZYL_LOCALSOCK_DIR set for the test's length.
struct SocketDirEnv : ScopedEnv {
  explicit SocketDirEnv(const fs::path& dir) : ScopedEnv("ZYL_LOCALSOCK_DIR", dir.string()) {}
};

fs::path own_folder_in(const fs::path& dir) { return dir / ("zyl-core-" + std::to_string(::geteuid())); }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder named by us that was widened is narrowed again: the default one,
// and ours inside a folder named for the sockets.
TEST_F(LocalSock, widened_folder_named_by_us_is_narrowed_again) {
  {
    const fs::path xdg = root_ / "xdg";
    ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0);
    ScopedEnv chosen("ZYL_LOCALSOCK_DIR", std::nullopt), runtime("XDG_RUNTIME_DIR", xdg.string());
    ASSERT_EQ(::mkdir((xdg / "zyl-core").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((xdg / "zyl-core").c_str(), 0755), 0);
    EXPECT_EQ(ls::runtime_dir().value_or(fs::path()), xdg / "zyl-core");
    EXPECT_EQ(mode_of(xdg / "zyl-core"), 0700u);
  }
  const fs::path run = root_ / "run";
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
  SocketDirEnv env(run);
  ASSERT_EQ(::mkdir(own_folder_in(run).c_str(), 0700), 0);
  ASSERT_EQ(::chmod(own_folder_in(run).c_str(), 0755), 0);
  EXPECT_EQ(ls::runtime_dir().value_or(fs::path()), own_folder_in(run));
  EXPECT_EQ(mode_of(own_folder_in(run)), 0700u);
  EXPECT_EQ(mode_of(run), 0755u);
}

// A folder named for the sockets that others may use keeps its mode, shared
// (as /tmp) or only readable by them (as /run for a root service, or a home
// folder); they go into a private folder of ours inside it, where a client
// finds them by the same rule.
TEST_F(LocalSock, named_folder_open_to_others_keeps_its_mode_and_the_sockets_go_into_our_own_inside_it) {
  for (const mode_t mode : {mode_t{01777}, mode_t{0777}, mode_t{0755}, mode_t{0750}, mode_t{0711}}) {
    SCOPED_TRACE(testing::Message() << "mode 0" << std::oct << mode);
    const fs::path shared = root_ / ("shared-" + std::to_string(mode));
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), mode), 0);
    SocketDirEnv env(shared);
    auto l = ls::Listener::bind("broker");
    ASSERT_TRUE(l) << l.error().message;
    EXPECT_EQ(mode_of(shared), mode);
    const fs::path own = own_folder_in(shared);
    EXPECT_EQ(mode_of(own), 0700u);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(own)));
    EXPECT_EQ(mode_of(own / "broker"), 0600u);
    EXPECT_EQ(ls::runtime_dir().value_or(fs::path()), own);
    std::thread server([&] {
      auto s = l->accept();
      ASSERT_TRUE(s);
      char c;
      ASSERT_TRUE(s->read_exact(&c, 1));
      EXPECT_EQ(c, 'b');
    });
    auto c = ls::connect("broker");
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->write_all("b", 1));
    server.join();
    EXPECT_EQ(mode_of(shared), mode);
  }
}

// Our folder inside a shared one is held to the rules of the default folder:
// others may make that name first.
TEST_F(LocalSock, our_folder_inside_a_shared_one_that_is_a_link_or_another_users_is_refused) {
  const fs::path shared = root_ / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  SocketDirEnv env(shared);
  fs::create_directory(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", own_folder_in(shared));
  auto l = ls::Listener::bind("x");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, ErrorKind::PermissionDenied);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "x"));
  EXPECT_FALSE(fs::exists(shared / "x"));
  EXPECT_FALSE(ls::connect("x"));
  EXPECT_EQ(mode_of(shared), 01777u);

  if (::geteuid() != 0) return;  // a folder of another user needs root
  fs::remove(own_folder_in(shared));
  ASSERT_EQ(::mkdir(own_folder_in(shared).c_str(), 0777), 0);
  ASSERT_EQ(::chown(own_folder_in(shared).c_str(), 65534, 65534), 0);
  l = ls::Listener::bind("x");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, ErrorKind::PermissionDenied);
  EXPECT_NE(l.error().message.find("belongs to another user"), std::string::npos) << l.error().message;
  EXPECT_FALSE(fs::exists(shared / "x"));
}

TEST_F(LocalSock, connect_send_and_receive_both_ways) {
  auto l = ls::Listener::bind("rt");
  ASSERT_TRUE(l) << l.error().message;
  std::thread server([&] {
    auto s = l->accept();
    ASSERT_TRUE(s);
    char buf[5];
    ASSERT_TRUE(s->read_exact(buf, 5));
    ASSERT_TRUE(s->write_all(buf, 5));
  });
  auto c = ls::connect("rt");
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE(c->write_all("hello", 5));
  char back[5];
  ASSERT_TRUE(c->read_exact(back, 5));
  EXPECT_EQ(std::string(back, 5), "hello");
  server.join();
}

TEST_F(LocalSock, connecting_to_a_name_nobody_serves_fails) {
  auto c = ls::connect("nobody-here");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::NotFound);
}

TEST_F(LocalSock, stale_socket_file_is_replaced_and_live_one_is_kept) {
  {
    auto first = ls::Listener::bind("stale");
    ASSERT_TRUE(first);
    // A listener that dies without cleaning up leaves its file behind.
    auto again = ls::Listener::bind("stale");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::AlreadyExists);
    // The refused bind did not take the name away.
    EXPECT_TRUE(ls::connect("stale"));
  }
  // Make a stale file by hand: a bound socket that never listens.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = (dir_ / "stale").string();
  std::memcpy(a.sun_path, p.c_str(), p.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  auto l = ls::Listener::bind("stale");
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_TRUE(ls::connect("stale"));
}

TEST_F(LocalSock, move_assignment_closes_the_old_listener_and_keeps_the_new_one_whole) {
  auto a = ls::Listener::bind("first");
  auto b = ls::Listener::bind("second");
  ASSERT_TRUE(a && b);
  *a = std::move(*b);
  EXPECT_FALSE(fs::exists(dir_ / "first"));
  EXPECT_FALSE(ls::connect("first"));
  EXPECT_EQ(a->path(), dir_ / "second");
  auto c = ls::connect("second");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(a->accept());
  b = std::unexpected(IoError(ErrorKind::Other, "gone"));  // the moved-from one removes nothing
  EXPECT_TRUE(ls::connect("second"));
  a = std::unexpected(IoError(ErrorKind::Other, "gone"));
  EXPECT_FALSE(fs::exists(dir_ / "second"));
}

TEST_F(LocalSock, removing_the_file_keeps_the_listener_and_spares_a_replacement) {
  auto l = ls::Listener::bind("kept");
  ASSERT_TRUE(l);
  auto before = ls::connect("kept");  // made already, not yet accepted
  ASSERT_TRUE(before);
  l->remove_file();
  EXPECT_FALSE(fs::exists(dir_ / "kept"));
  EXPECT_FALSE(ls::connect("kept"));
  auto s = l->accept();
  ASSERT_TRUE(s);
  ASSERT_TRUE(before->write_all("k", 1));
  char c = 0;
  ASSERT_TRUE(s->read_exact(&c, 1));
  EXPECT_EQ(c, 'k');

  // A later listener of the name took it over: its file is not ours to remove.
  auto next = ls::Listener::bind("kept");
  ASSERT_TRUE(next) << next.error().message;
  l->remove_file();
  l = std::unexpected(IoError(ErrorKind::Other, "gone"));
  EXPECT_TRUE(ls::connect("kept"));
}

TEST_F(LocalSock, a_file_that_is_no_socket_is_never_replaced) {
  ASSERT_TRUE(ls::runtime_dir());
  {
    std::FILE* f = std::fopen((dir_ / "plain").c_str(), "w");
    std::fputs("keep", f);
    std::fclose(f);
  }
  auto l = ls::Listener::bind("plain");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(fs::file_size(dir_ / "plain"), 4u);
}

TEST_F(LocalSock, halves_read_and_write_from_two_threads) {
  auto pair = ls::Stream::pair();
  ASSERT_TRUE(pair);
  auto [rx, tx] = std::move(pair->first).split();
  auto& peer = pair->second;
  constexpr int kN = 2000;
  std::thread echo([&] {
    char c;
    for (int i = 0; i < kN; ++i) {
      ASSERT_TRUE(peer.read_exact(&c, 1));
      ASSERT_TRUE(peer.write_all(&c, 1));
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < kN; ++i) {
      char c = static_cast<char>(i);
      ASSERT_TRUE(tx.write_all(&c, 1));
    }
  });
  for (int i = 0; i < kN; ++i) {
    char c;
    ASSERT_TRUE(rx.read_exact(&c, 1));
    ASSERT_EQ(c, static_cast<char>(i));
  }
  writer.join();
  echo.join();
}

// More pieces than one send takes, empty ones among them, through a socket
// that fills up, so sends end inside pieces and go on from there.
TEST_F(LocalSock, gathered_pieces_arrive_whole_and_in_order) {
  auto pair = ls::Stream::pair();
  ASSERT_TRUE(pair);
  auto [rx, tx] = std::move(pair->first).split();
  auto& peer = pair->second;
  std::vector<std::string> owned;
  std::string want;
  for (int i = 0; i < 300; ++i) {
    const std::size_t n = i % 7 == 0 ? 0 : static_cast<std::size_t>(i * 977 % 40000);
    std::string piece(n, '\0');
    for (std::size_t k = 0; k < n; ++k) piece[k] = static_cast<char>('a' + (i + k) % 26);
    want += piece;
    owned.push_back(std::move(piece));
  }
  std::vector<std::string_view> pieces(owned.begin(), owned.end());
  std::thread writer([&] { EXPECT_TRUE(tx.write_all_pieces(pieces)); });
  std::string got(want.size(), '\0');
  std::size_t at = 0;
  while (at < got.size()) {
    // Small reads, so the writer keeps meeting a full socket.
    auto r = peer.read_some(got.data() + at, std::min<std::size_t>(3000, got.size() - at));
    ASSERT_TRUE(r);
    ASSERT_GT(*r, 0u);
    at += *r;
  }
  writer.join();
  EXPECT_TRUE(got == want);
  (void)rx;
}

// Whether thread `tid` of this process is asleep (waiting in the kernel).
bool thread_sleeps(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(f, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// A reader that stops for longer than the write bound and then reads
// again: the write fails once the bound has passed without progress, even
// though it had sent part of its bytes and the reader takes the rest later.
TEST_F(LocalSock, a_write_that_made_no_progress_for_its_bound_fails_whole_and_does_not_wait_again) {
  constexpr auto kBound = std::chrono::milliseconds(1000);
  const std::string frame(8u << 20, 'f');  // far more than the socket holds
  struct Case {
    const char* name;
    bool gathered;
  };
  for (const Case& c : {Case{"one buffer", false}, Case{"gathered pieces", true}}) {
    SCOPED_TRACE(c.name);
    auto pair = ls::Stream::pair();
    ASSERT_TRUE(pair);
    ASSERT_TRUE(pair->second.set_read_timeout(std::chrono::seconds(30)));
    auto [rx, tx] = std::move(pair->first).split();
    auto [peer_rx, peer_tx] = std::move(pair->second).split();
    ASSERT_TRUE(tx.set_write_timeout(kBound));
    std::atomic<pid_t> tid{0};
    IoStatus result;
    std::thread writer([&] {
      tid = ::gettid();
      if (c.gathered) {
        const std::string_view v(frame);
        const std::string_view pieces[] = {v.substr(0, 1000), v.substr(1000, v.size() / 2), v.substr(1000 + v.size() / 2)};
        result = tx.write_all_pieces(pieces);
      } else {
        result = tx.write_all(frame.data(), frame.size());
      }
      tx.shutdown_write();
    });
    // The writer has sent what the socket holds and waits for room: from
    // here on it makes no progress.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(tid.load() != 0 && peer_rx.readable_within(std::chrono::milliseconds(0)) && thread_sleeps(tid.load())) &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Half a bound past the bound, and half a bound before a second wait
    // of the bound would end.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kBound * 3 / 2);
    std::size_t got = 0;
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto r = peer_rx.read_some(buf.data(), buf.size());
      EXPECT_TRUE(r) << r.error().message;
      if (!r || *r == 0) break;
      got += *r;
    }
    writer.join();
    ASSERT_FALSE(result) << "the write waited again after its bound had passed";
    EXPECT_EQ(result.error().kind, ErrorKind::WouldBlock);
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, frame.size());
    (void)rx;
    (void)peer_tx;
  }
}

TEST_F(LocalSock, shutting_the_receiving_half_ends_the_connection_for_the_peer) {
  auto pair = ls::Stream::pair();
  ASSERT_TRUE(pair);
  auto [rx, tx] = std::move(pair->first).split();
  auto& peer = pair->second;
  rx.shutdown();
  char c;
  auto r = peer.read_exact(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof);
  EXPECT_FALSE(tx.write_all("x", 1));
}

TEST_F(LocalSock, writing_to_a_closed_peer_fails_without_a_signal) {
  auto pair = ls::Stream::pair();
  ASSERT_TRUE(pair);
  { auto gone = std::move(pair->second); }
  // SIGPIPE keeps its default action here: a send without MSG_NOSIGNAL would
  // end the test process.
  auto r = pair->first.write_all("x", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::BrokenPipe);
}

TEST_F(LocalSock, reset_while_reading_is_unexpected_eof) {
  auto pair = ls::Stream::pair();
  ASSERT_TRUE(pair);
  ASSERT_TRUE(pair->first.write_all("unread", 6));
  // Closing with unread data resets the connection.
  { auto gone = std::move(pair->second); }
  char c;
  auto r = pair->first.read_exact(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof);
}

TEST_F(LocalSock, read_timeout_gives_timed_out) {
  auto pair = ls::Stream::pair();
  ASSERT_TRUE(pair);
  ASSERT_TRUE(pair->first.set_read_timeout(std::chrono::milliseconds(20)));
  char c;
  auto r = pair->first.read_exact(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
}

TEST_F(LocalSock, peers_of_another_user_are_dropped_and_accepting_goes_on) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto l = ls::Listener::bind("foreign");
  ASSERT_TRUE(l) << l.error().message;
  auto path = ls::socket_path("foreign");
  ASSERT_TRUE(path);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Effective user nobody (what the listener sees), file access still ours.
    if (::setresuid(static_cast<uid_t>(-1), 65534, static_cast<uid_t>(-1)) != 0) ::_exit(10);
    ::setfsuid(0);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path->c_str(), path->native().size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(11);
    char c;
    // The listener closes us without a byte.
    ::_exit(::recv(fd, &c, 1, 0) == 0 ? 0 : 12);
  }
  std::atomic<bool> accepted{false};
  std::thread server([&] {
    auto s = l->accept();  // skips the foreign peer, returns ours
    ASSERT_TRUE(s);
    accepted = true;
    char c;
    ASSERT_TRUE(s->read_exact(&c, 1));
    EXPECT_EQ(c, 'k');
  });
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(accepted.load());
  auto c = ls::connect("foreign");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write_all("k", 1));
  server.join();
  EXPECT_TRUE(accepted.load());
}

}  // namespace
