// One run per directory, for the fetcher too: artpull started by hand in a
// directory that another run holds is refused and touches nothing, one in a
// free directory holds the lock for its call, and the fetcher a driver
// starts, told by the driver that it works inside the driver's run, is
// never refused. The drivers here are the real ones, with the real
// fetcher, against the scripted server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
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
#include "artpull/tests/fetcher.h"
#include "artpull/tests/support.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr char kTokenVariable[] = "TOLVERA_RUN_DIR";
constexpr char kHeld[] = "another run holds this directory";

std::string token_of(const std::string& dir) {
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

class RunLock : public ::testing::Test, public ft::Fetcher {
 protected:
  RunLock() : Fetcher(ft::program()) { env = {{"ARTPULL_KEEP", "0"}, {"ARTPULL_TIMEOUT", "10"}}; }

  // A run in the work directory, in a session of its own, with the test's
  // settings plus `extra`; its keyboard holds keys for tolvera's checks, none Esc.
  th::RunSpec with(th::RunSpec s, const ft::Env& extra) const {
    for (const auto& [name, value] : extra) s.env.emplace_back(name, value);
    s.stdin_bytes = std::string(4096, 'k');
    return s;
  }

  th::RunSpec by_hand_spec(const FakeServer& srv, const ft::Env& extra = {}) const {
    return with(spec({srv.address(), "test.a"}), extra);
  }
  int by_hand(const FakeServer& srv, const ft::Env& extra = {}) {
    return finish(th::run(by_hand_spec(srv, extra)));
  }
  // The exit status of a run, its output kept for said_by_hand().
  int finish(const th::RunResult& r) {
    said_ = r.out + r.err;
    return ft::outcome_of(r).status;
  }
  const std::string& said_by_hand() const { return said_; }

  // A second look at the directory's lock, as another run would take it:
  // true when it could be had (and is given back at once).
  bool lock_free() {
    int fd = ::open(dir.work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    EXPECT_TRUE(free || errno == EWOULDBLOCK) << std::strerror(errno);
    ::close(fd);
    return free;
  }

  std::string said_;
};

TEST_F(RunLock, ByHandInADirectoryAnotherRunHoldsIsRefusedTouchingNothing) {
  FakeOptions o;
  o.articles = plain_articles(1, 3);
  FakeServer srv(o);
  set_exchange("test.a\r\n");
  int held = ::open(dir.work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // No word of a driver, a word that names another directory, and one that
  // names none.
  for (const char* token : {"", "base", "1:2"}) {
    SCOPED_TRACE(token);
    ft::Env word;
    if (std::string(token) == "base")
      word[kTokenVariable] = token_of(dir.root());
    else if (*token)
      word[kTokenVariable] = token;
    EXPECT_EQ(by_hand(srv, word), 2);
    EXPECT_EQ(said_by_hand(), "artpull: " + std::string(kHeld) + "; nothing done\n");
    EXPECT_EQ(exchange(), "test.a\r\n");
    EXPECT_EQ(names(), std::vector<std::string>{"group.id"});
    EXPECT_EQ(srv.connections(), 0);
  }
  // The driver's own fetcher names the directory its driver holds.
  EXPECT_EQ(by_hand(srv, {{kTokenVariable, token_of(dir.work())}}), 0) << said_by_hand();
  EXPECT_EQ(exchange(), "3 test.a\r\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"1", "2", "3", "group.id"}));
  ::close(held);
}

TEST_F(RunLock, ByHandInAFreeDirectoryHoldsTheLockForItsCallAndNoLonger) {
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  std::atomic<bool> greet{false};
  o.greet_when = &greet;
  FakeServer srv(o);
  set_exchange("test.a\r\n");
  ASSERT_TRUE(lock_free());
  th::Started call(by_hand_spec(srv));
  // Connected and waiting for the greeting: the call holds the directory.
  ASSERT_TRUE(wait_until([&] { return srv.connections() == 1; })) << said_by_hand();
  EXPECT_FALSE(lock_free());
  greet = true;
  EXPECT_EQ(finish(call.wait()), 0) << said_by_hand();
  EXPECT_TRUE(lock_free());
  EXPECT_EQ(exchange(), "2 test.a\r\n");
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
  put("groups.id", (fixed ? "" : server_line) + "0 test.a\r\n");
  th::RunSpec driving =
      with(fixed ? spec_of(TOLVERA_PATH, {srv.address()}) : spec_of(TOLVERA2_PATH, {ARTPULL_PATH}),
           {{kTokenVariable, "1:2"}});
  // tolvera finds artpull.exe along PATH: beside the program, in the build.
  driving.path_dir = std::filesystem::path(ARTPULL_PATH).parent_path().string();
  th::Started driver(driving);
  ASSERT_TRUE(wait_until([&] { return srv.connections() == 1; }));

  EXPECT_EQ(by_hand(srv), 2);
  EXPECT_EQ(said_by_hand(), "artpull: " + std::string(kHeld) + "; nothing done\n");
  EXPECT_EQ(get("group.id"), "0 test.a\r\n");
  EXPECT_EQ(srv.connections(), 1);

  greet = true;
  const th::RunResult driven = driver.wait();
  EXPECT_EQ(ft::outcome_of(driven).status, 0) << driven.describe();
  // Each article once, in the directory's order.
  const std::string got = get("news.dmp").value_or("");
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
  EXPECT_EQ(get("groups.id"), (fixed ? "" : server_line) + "3 test.a\r\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"groups.id", "news.dmp"}));
}

INSTANTIATE_TEST_SUITE_P(Both, BesideADriver,
                         ::testing::Values(Driver::kTolvera, Driver::kTolvera2),
                         [](const auto& info) {
                           return std::string(info.param == Driver::kTolvera ? "tolvera"
                                                                             : "tolvera2");
                         });

}  // namespace
