// artpull run as a program and stopped by a signal: nothing is left half
// done, and its caller can tell an interrupt from a failure by how the
// process ended; a kill loses at most what came after the last checkpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "artpull/tests/fake_server.h"
#include "artpull/tests/support.h"

namespace fs = std::filesystem;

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
    char tmpl[] = "/tmp/artpull-signal.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    std::ofstream(dir / "group.id", std::ios::binary) << "test.a\r\n";

    const std::string addr = server.address();  // nothing is allocated after the fork
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execl(ARTPULL_PATH, "artpull", addr.c_str(), "test.a", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = Clock::now() + kCap;
    while (server.connections() == 0 && Clock::now() < deadline) ::usleep(2000);
    ASSERT_GT(server.connections(), 0);
    EXPECT_TRUE(comes_to_its_wait(pid, deadline)) << "never waited for the greeting";
    ASSERT_EQ(::kill(pid, c.sig), 0);
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) ::usleep(2000);
    if (got == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "did not end";
    }
    if (c.dies_by_it) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }
    std::ifstream in(dir / "group.id", std::ios::binary);
    std::stringstream line;
    line << in.rdbuf();
    EXPECT_EQ(line.str(), "test.a\r\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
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
  char tmpl[] = "/tmp/artpull-kill.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "group.id", std::ios::binary) << "test.a\r\n";

  // Everything the child needs is made before the fork: the server's thread
  // may hold the allocator's lock at that moment.
  const std::string addr = server.address();
  std::vector<std::string> env_text{"ARTPULL_NEW_MAX=1000"};
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execle(ARTPULL_PATH, "artpull", addr.c_str(), "test.a", static_cast<char*>(nullptr),
             env.data());
    ::_exit(127);
  }
  // Into the stalled article: its start is sent, and the fetcher waits for the rest.
  const auto deadline = Clock::now() + kCap;
  EXPECT_TRUE(server.wait_for_the_cut(kCap));
  EXPECT_TRUE(comes_to_its_wait(pid, deadline));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  EXPECT_EQ(slurp(dir / "group.id"), std::to_string(kCheckpoint) + " test.a\r\n");
  std::set<std::string> want{"group.id"}, got;
  for (int n = 1; n < kStalledAt; ++n) want.insert(std::to_string(n));
  for (auto& e : fs::directory_iterator(dir)) got.insert(e.path().filename().string());
  EXPECT_EQ(got, want);
  fs::remove_all(dir);
}

}  // namespace
