// One run per directory, for the fetcher too: artpull started by hand in a
// directory that another run holds is refused and touches nothing, one in a
// free directory holds the lock for its call, and the fetcher a driver
// starts, told by the driver that it works inside the driver's run, is
// never refused. The drivers here are the real ones, with the real
// fetcher, against the scripted server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "artpull/tests/fake_server.h"
#include "artpull/tests/support.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kCallCap = std::chrono::seconds(20);
constexpr char kTokenVariable[] = "TOLVERA_RUN_DIR";
constexpr char kHeld[] = "another run holds this directory";

std::string token_of(const fs::path& dir) {
  struct stat st {};
  EXPECT_EQ(::stat(dir.c_str(), &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Waits, with a generous deadline, until `done` says so.
template <typename Done>
bool wait_until(Done done) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class RunLock : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/artpull-run-lock-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    work_ = base_ / "work";
    fs::create_directory(work_);
    spit(base_ / "keys", std::string(4096, 'k'));  // for tolvera's key checks: none is Esc
  }
  void TearDown() override { fs::remove_all(base_); }

  // Starts `argv` in the work directory, in a session of its own, with the
  // test's environment less any driver's word, plus `extra`.
  pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
              const std::string& err_name) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!std::string(*e).starts_with(std::string(kTokenVariable) + "=") &&
          !std::string(*e).starts_with("ARTPULL_"))
        env.push_back(*e);
    env.push_back("ARTPULL_KEEP=0");
    env.push_back("ARTPULL_TIMEOUT=10");
    for (auto& [k, v] : extra) env.push_back(k + "=" + v);
    const std::string err = (base_ / err_name).string();
    const std::string keys = (base_ / "keys").string();
    return start_program(work_, argv, env, keys, err);
  }

  int finish(pid_t pid) { return finish_in_time(pid, kCallCap); }

  pid_t start_by_hand(const FakeServer& srv, const std::map<std::string, std::string>& extra = {}) {
    return start({ARTPULL_PATH, srv.address(), "test.a"}, extra, "by-hand.err");
  }
  int by_hand(const FakeServer& srv, const std::map<std::string, std::string>& extra = {}) {
    return finish(start_by_hand(srv, extra));
  }
  std::string said_by_hand() { return slurp(base_ / "by-hand.err"); }

  // The names in the work directory.
  std::vector<std::string> names() {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(work_)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }

  // A second look at the directory's lock, as another run would take it:
  // true when it could be had (and is given back at once).
  bool lock_free() {
    int fd = ::open(work_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    EXPECT_TRUE(free || errno == EWOULDBLOCK) << std::strerror(errno);
    ::close(fd);
    return free;
  }

  fs::path base_, work_;
};

TEST_F(RunLock, ByHandInADirectoryAnotherRunHoldsIsRefusedTouchingNothing) {
  FakeOptions o;
  o.articles = plain_articles(1, 3);
  FakeServer srv(o);
  spit(work_ / "group.id", "test.a\r\n");
  int held = ::open(work_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // No word of a driver, a word that names another directory, and one that
  // names none.
  for (const char* token : {"", "base", "1:2"}) {
    SCOPED_TRACE(token);
    std::map<std::string, std::string> env;
    if (std::string(token) == "base")
      env[kTokenVariable] = token_of(base_);
    else if (*token)
      env[kTokenVariable] = token;
    EXPECT_EQ(by_hand(srv, env), 2);
    EXPECT_EQ(said_by_hand(), "artpull: " + std::string(kHeld) + "; nothing done\n");
    EXPECT_EQ(slurp(work_ / "group.id"), "test.a\r\n");
    EXPECT_EQ(names(), std::vector<std::string>{"group.id"});
    EXPECT_EQ(srv.connections(), 0);
  }
  // The driver's own fetcher names the directory its driver holds.
  EXPECT_EQ(by_hand(srv, {{kTokenVariable, token_of(work_)}}), 0) << said_by_hand();
  EXPECT_EQ(slurp(work_ / "group.id"), "3 test.a\r\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"1", "2", "3", "group.id"}));
  ::close(held);
}

TEST_F(RunLock, ByHandInAFreeDirectoryHoldsTheLockForItsCallAndNoLonger) {
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  std::atomic<bool> greet{false};
  o.greet_when = &greet;
  FakeServer srv(o);
  spit(work_ / "group.id", "test.a\r\n");
  ASSERT_TRUE(lock_free());
  const pid_t call = start_by_hand(srv);
  // Connected and waiting for the greeting: the call holds the directory.
  ASSERT_TRUE(wait_until([&] { return srv.connections() == 1; })) << said_by_hand();
  EXPECT_FALSE(lock_free());
  greet = true;
  EXPECT_EQ(finish(call), 0) << said_by_hand();
  EXPECT_TRUE(lock_free());
  EXPECT_EQ(slurp(work_ / "group.id"), "2 test.a\r\n");
}

enum class Driver { kTolvera, kTolvera2 };

class BesideADriver : public RunLock, public ::testing::WithParamInterface<Driver> {};

// A driver's fetcher waits for the server's greeting while artpull is run
// by hand in the same directory: the call by hand is refused at once, and
// the driver's run goes on to batch each article once.
TEST_P(BesideADriver, ArtpullByHandIsRefusedAndTheRunBatchesEachArticleOnce) {
  const bool fixed = GetParam() == Driver::kTolvera;
  FakeOptions o;
  o.articles = plain_articles(1, 3);
  std::atomic<bool> greet{false};
  o.greet_when = &greet;
  FakeServer srv(o);
  const std::string server_line = "SERVER=" + srv.address() + "\r\n";
  spit(work_ / "groups.id", (fixed ? "" : server_line) + "0 test.a\r\n");
  // tolvera finds artpull.exe along PATH: beside the program, in the build.
  const std::string bin = fs::path(ARTPULL_PATH).parent_path().string();
  const pid_t driver =
      fixed ? start({TOLVERA_PATH, srv.address()},
                    {{"PATH", bin + ":" + std::getenv("PATH")}, {kTokenVariable, "1:2"}},
                    "driver.err")
            : start({TOLVERA2_PATH, ARTPULL_PATH}, {{kTokenVariable, "1:2"}}, "driver.err");
  ASSERT_TRUE(wait_until([&] { return srv.connections() == 1; })) << slurp(base_ / "driver.err");

  EXPECT_EQ(by_hand(srv), 2);
  EXPECT_EQ(said_by_hand(), "artpull: " + std::string(kHeld) + "; nothing done\n");
  EXPECT_EQ(slurp(work_ / "group.id"), "0 test.a\r\n");
  EXPECT_EQ(srv.connections(), 1);

  greet = true;
  EXPECT_EQ(finish(driver), 0) << slurp(base_ / "driver.err");
  // Each article once, in the directory's order.
  const std::string got = slurp(work_ / "news.dmp");
  std::size_t total = 0;
  for (std::uint64_t n = 1; n <= 3; ++n) {
    const std::string entry =
        "#! rnews " + std::to_string(o.articles[n].size()) + "\n" + o.articles[n];
    total += entry.size();
    const std::size_t at = got.find(entry);
    ASSERT_NE(at, std::string::npos) << "article " << n;
    EXPECT_EQ(got.find(entry, at + 1), std::string::npos) << "article " << n;
  }
  EXPECT_EQ(got.size(), total);
  EXPECT_EQ(slurp(work_ / "groups.id"), (fixed ? "" : server_line) + "3 test.a\r\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"groups.id", "news.dmp"}));
}

INSTANTIATE_TEST_SUITE_P(Both, BesideADriver,
                         ::testing::Values(Driver::kTolvera, Driver::kTolvera2),
                         [](const auto& info) {
                           return std::string(info.param == Driver::kTolvera ? "tolvera"
                                                                             : "tolvera2");
                         });

}  // namespace
