// artpull run as a program and stopped by a signal: nothing is left half
// done, and its caller can tell an interrupt from a failure by how the
// process ended; a kill loses at most what came after the last checkpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "artpull/tests/fake_server.h"
#include "artpull/tests/fetcher.h"
#include "artpull/tests/support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCap = std::chrono::seconds(30);

// Whether the process comes to sleep in ppoll, its only wait for the server,
// by the deadline.
bool comes_to_its_wait(pid_t pid, Clock::time_point deadline) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  for (;;) {
    long number = -1;
    std::ifstream(path) >> number;
    if (number == SYS_ppoll) return true;
    if (Clock::now() >= deadline) return false;
    ::usleep(2000);
  }
}

struct StopCase {
  int sig;
  bool dies_by_it;  // otherwise it exits with status 1
};

TEST(StopSignal, InterruptEndsTheProcessByItAndAnyOtherStopWithStatusOne) {
  for (const StopCase c :
       {StopCase{SIGINT, true}, StopCase{SIGTERM, false}, StopCase{SIGHUP, false}}) {
    SCOPED_TRACE(sigabbrev_np(c.sig));
    FakeOptions o;
    o.stall_greeting = true;
    FakeServer server(o);
    ft::Fetcher f(ft::program());
    f.env.clear();  // the program's own settings
    f.set_exchange("test.a\r\n");

    th::Started call(f.spec({server.address(), "test.a"}));
    const auto deadline = Clock::now() + kCap;
    while (server.connections() == 0 && Clock::now() < deadline) ::usleep(2000);
    ASSERT_GT(server.connections(), 0);
    EXPECT_TRUE(comes_to_its_wait(call.pid(), deadline)) << "never waited for the greeting";
    ASSERT_EQ(::kill(call.pid(), c.sig), 0);
    const th::RunResult r = call.wait();
    if (r.timed_out) FAIL() << "did not end";
    if (c.dies_by_it) {
      EXPECT_TRUE(r.signaled && r.sig == c.sig) << r.describe();
    } else {
      EXPECT_TRUE(r.exited_with(1)) << r.describe();
    }
    EXPECT_EQ(f.exchange(), "test.a\r\n");
    EXPECT_EQ(f.names().size(), 1u);
  }
}

// A kill cannot be caught: what it leaves is what the file system holds at
// that moment. The article being written has no name yet, and the group line
// holds the last checkpoint.
TEST(Kill, LeavesCompleteArticlesOnlyAndTheMarkOfTheLastCheckpoint) {
  constexpr int kArticles = 700, kStalledAt = 650, kCheckpoint = 500;
  FakeOptions o;
  for (std::uint64_t n = 1; n <= kArticles; ++n)
    o.articles[n] = "Subject: " + std::to_string(n) + "\n\nbody\n";
  o.cut_in = kStalledAt;
  o.cut_after = 20;
  o.stall_at_cut = true;
  FakeServer server(o);
  ft::Fetcher f(ft::program());
  f.env = {{"ARTPULL_NEW_MAX", "1000"}};
  f.set_exchange("test.a\r\n");

  th::Started call(f.spec({server.address(), "test.a"}));
  // Into the stalled article: its start is sent, and the fetcher waits for the rest.
  const auto deadline = Clock::now() + kCap;
  EXPECT_TRUE(server.wait_for_the_cut(kCap));
  EXPECT_TRUE(comes_to_its_wait(call.pid(), deadline));
  ASSERT_EQ(::kill(call.pid(), SIGKILL), 0);
  const th::RunResult r = call.wait();
  ASSERT_TRUE(r.signaled && r.sig == SIGKILL) << r.describe();

  EXPECT_EQ(f.exchange(), std::to_string(kCheckpoint) + " test.a\r\n");
  std::set<std::string> want{"group.id"};
  for (int n = 1; n < kStalledAt; ++n) want.insert(std::to_string(n));
  const std::vector<std::string> names = f.names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);
}

}  // namespace
