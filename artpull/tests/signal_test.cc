// artpull run as a program and stopped by a signal: nothing is left half
// done, and its caller can tell an interrupt from a failure by how the
// process ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "artpull/tests/fake_server.h"

namespace fs = std::filesystem;

namespace {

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
    for (int i = 0; i < 500 && server.connections() == 0; ++i) ::usleep(10000);
    ASSERT_GT(server.connections(), 0);
    ::usleep(100000);  // into its wait for the greeting
    ASSERT_EQ(::kill(pid, c.sig), 0);
    int status = 0;
    pid_t got = 0;
    for (int i = 0; i < 500 && (got = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) ::usleep(10000);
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

}  // namespace
