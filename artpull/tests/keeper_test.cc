// The connection keeper, with the program itself against the scripted
// server: which calls share a server connection, what a dying keeper costs,
// when a keeper ends, and who may reach it. The test process adopts the
// keepers (a subreaper), so that each test ends and reaps every one.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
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

using Env = std::map<std::string, std::string>;

// Reaps the children that end by the deadline; what is still running then.
std::set<pid_t> reap_until(std::set<pid_t> pids, Clock::time_point deadline) {
  while (!pids.empty()) {
    for (auto it = pids.begin(); it != pids.end();)
      it = ::waitpid(*it, nullptr, WNOHANG) == *it ? pids.erase(it) : std::next(it);
    if (pids.empty() || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pids;
}

class Keeper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    char tmpl[] = "/tmp/artpull-keeper-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    work_ = base_ / "work";
    runtime_ = base_ / "run";
    fs::create_directory(work_);
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(base_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  }
  void TearDown() override {
    for (pid_t pid : adopted()) ::kill(pid, SIGKILL);
    EXPECT_TRUE(reap_until(adopted(), Clock::now() + std::chrono::seconds(5)).empty());
    fs::remove_all(base_);
  }

  // Every child of this process: the adopted keepers, and zombies.
  static std::set<pid_t> adopted() {
    std::set<pid_t> pids;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream f(it->path() / "stat");
      std::string text;
      std::getline(f, text);
      const std::size_t paren = text.rfind(')');
      if (paren == std::string::npos) continue;
      std::istringstream rest(text.substr(paren + 1));
      std::string state;
      pid_t parent = 0;
      if (rest >> state >> parent && parent == ::getpid()) pids.insert(std::stoi(name));
    }
    return pids;
  }

  // Starts the program in the work directory with the keeper's settings
  // of the test (short idle time) and `extra`.
  pid_t start(const std::string& server, const Env& extra = {}) {
    Env env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (!kv.starts_with("ARTPULL_") && !kv.starts_with("XDG_RUNTIME_DIR="))
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["XDG_RUNTIME_DIR"] = runtime_.string();
    env["ARTPULL_KEEP"] = "1";
    env["ARTPULL_TIMEOUT"] = "5";
    env["ARTPULL_NETRC"] = (base_ / "netrc").string();
    for (auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> text;
    for (auto& [k, v] : env) text.push_back(k + "=" + v);
    const std::string err = (base_ / "err.txt").string();
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> envp;
      for (auto& t : text) envp.push_back(t.data());
      envp.push_back(nullptr);
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 2);
      if (::chdir(work_.c_str()) != 0) ::_exit(99);
      ::execle(ARTPULL_PATH, "artpull", server.c_str(), "test.a", static_cast<char*>(nullptr),
               envp.data());
      ::_exit(98);
    }
    return pid;
  }

  // The exit status of a started call, which must end in time.
  int finish(pid_t pid) {
    int status = 0;
    const auto deadline = Clock::now() + kCallCap;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
      if (Clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the call did not end in time";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int call(const std::string& server, const Env& extra = {}) {
    return finish(start(server, extra));
  }

  void set_line(const std::string& line) { spit(work_ / "group.id", line); }
  std::string line() { return slurp(work_ / "group.id"); }
  std::string messages() { return slurp(base_ / "err.txt"); }

  // The article files of the work directory.
  std::map<std::string, std::string> articles() {
    std::map<std::string, std::string> m;
    for (auto& e : fs::directory_iterator(work_))
      if (e.path().filename() != "group.id") m[e.path().filename().string()] = slurp(e.path());
    return m;
  }
  std::map<std::string, std::string> expected(const std::map<std::uint64_t, std::string>& all,
                                              std::uint64_t from, std::uint64_t to) {
    std::map<std::string, std::string> m;
    for (auto n = from; n <= to; ++n) m[std::to_string(n)] = all.at(n);
    return m;
  }

  fs::path base_, work_, runtime_;
};

// ---- who shares a connection ---------------------------------------------------------

// A call of a row: to the first or the second server, with these settings,
// and the login the netrc holds at that time (none when empty).
struct Call {
  int server = 0;
  Env env;
  std::string user;
};

struct SharingCase {
  const char* name;
  std::vector<Call> calls;
  int connections_first, connections_second;
};

std::ostream& operator<<(std::ostream& os, const SharingCase& c) {
  return os << c.name;
}

class Sharing : public Keeper, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(Sharing, CallsForOneServerShareOneConnectionAndNoOtherIdentityJoinsIt) {
  const SharingCase& c = GetParam();
  FakeOptions o;
  o.articles = plain_articles(1, 3);
  FakeServer first(o), second(o);
  set_line("test.a\r\n");
  for (std::size_t i = 0; i < c.calls.size(); ++i) {
    const Call& k = c.calls[i];
    spit(base_ / "netrc", k.user.empty() ? "" : "default login " + k.user + " password pw\n");
    ::chmod((base_ / "netrc").c_str(), 0600);
    FakeServer& srv = k.server == 0 ? first : second;
    EXPECT_EQ(call(srv.address(), k.env), 0) << "call " << i << ": " << messages();
    EXPECT_EQ(line(), "3 test.a\r\n") << "call " << i;
  }
  EXPECT_EQ(articles(), expected(o.articles, 1, 3));
  EXPECT_EQ(first.connections(), c.connections_first) << messages();
  EXPECT_EQ(second.connections(), c.connections_second) << messages();
}

Call to(int server) {
  return {.server = server, .env = {}, .user = ""};
}
Call with(const char* name, const char* value) {
  return {.server = 0, .env = {{name, value}}, .user = ""};
}
Call as(const char* user) {
  return {.server = 0, .env = {}, .user = user};
}

INSTANTIATE_TEST_SUITE_P(
    Keeper, Sharing,
    ::testing::Values(SharingCase{"SameServer", {to(0), to(0), to(0), to(0)}, 1, 0},
                      SharingCase{"KeeperOff",
                                  {with("ARTPULL_KEEP", "0"), with("ARTPULL_KEEP", "0"),
                                   with("ARTPULL_KEEP", "0")},
                                  3,
                                  0},
                      SharingCase{"OtherPort", {to(0), to(1), to(0), to(1)}, 1, 1},
                      SharingCase{"OtherTlsMode",
                                  {with("ARTPULL_TLS", "try"), with("ARTPULL_TLS", "off"),
                                   with("ARTPULL_TLS", "off")},
                                  2,
                                  0},
                      SharingCase{"OtherLogin", {as("ann"), as("bob"), as("bob")}, 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a keeper that dies --------------------------------------------------------------

enum class Death { kBetweenCalls, kInTheMiddleOfAReply };

struct DeathCase {
  const char* name;
  Death when;
};

std::ostream& operator<<(std::ostream& os, const DeathCase& c) {
  return os << c.name;
}

class Dying : public Keeper, public ::testing::WithParamInterface<DeathCase> {};

TEST_P(Dying, AKilledKeeperCostsADirectConnectionAndNothingElse) {
  FakeOptions o;
  o.articles = plain_articles(1, 6);
  o.articles[5] = std::string(200'000, 'x') + "\n";
  o.cut_in = 5;  // the first connection to send it stalls inside it
  o.cut_after = 1000;
  o.stall_at_cut = true;
  o.cut_once = true;
  FakeServer srv(o);
  set_line("6 test.a\r\n");
  ASSERT_EQ(call(srv.address()), 0) << messages();
  const std::set<pid_t> before = adopted();
  ASSERT_EQ(before.size(), 1u);
  set_line(GetParam().when == Death::kBetweenCalls ? "5 test.a\r\n" : "3 test.a\r\n");
  if (GetParam().when == Death::kBetweenCalls) {
    ::kill(*before.begin(), SIGKILL);
    reap_until(before, Clock::now() + std::chrono::seconds(5));
  }
  pid_t pid = start(srv.address());
  if (GetParam().when == Death::kInTheMiddleOfAReply) {
    // The server has sent the start of article 5 and stalls in it.
    EXPECT_TRUE(srv.wait_for_the_cut(kCallCap)) << messages();
    ::kill(*before.begin(), SIGKILL);
  }
  EXPECT_EQ(finish(pid), 0) << messages();
  EXPECT_EQ(line(), "6 test.a\r\n");
  const std::uint64_t from = GetParam().when == Death::kBetweenCalls ? 6 : 4;
  EXPECT_EQ(articles(), expected(o.articles, from, 6));
  EXPECT_EQ(srv.connections(), 2) << messages();
}

INSTANTIATE_TEST_SUITE_P(Keeper, Dying,
                         ::testing::Values(DeathCase{"BetweenCalls", Death::kBetweenCalls},
                                           DeathCase{"InTheMiddleOfAReply",
                                                     Death::kInTheMiddleOfAReply}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the keeper's own life -----------------------------------------------------------

std::string link_of(const fs::path& p) {
  std::error_code ec;
  return fs::read_symlink(p, ec).string();
}

TEST_F(Keeper, DetachedHoldingNothingOfTheWorkDirectoryAndGoneAfterItsIdleTime) {
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  FakeServer srv(o);
  set_line("test.a\r\n");
  ASSERT_EQ(call(srv.address(), {{"ARTPULL_KEEP", "2"}}), 0) << messages();
  const std::set<pid_t> found = adopted();
  ASSERT_EQ(found.size(), 1u);
  const pid_t keeper = *found.begin();
  const fs::path proc = "/proc/" + std::to_string(keeper);
  EXPECT_NE(::getsid(keeper), ::getsid(0));
  EXPECT_EQ(link_of(proc / "cwd"), "/");
  std::error_code ec;
  for (auto& e : fs::directory_iterator(proc / "fd", ec)) {
    const std::string target = link_of(e.path());
    EXPECT_EQ(target.find(base_.string()), std::string::npos) << target;
    EXPECT_EQ(target.find("/dev/pts"), std::string::npos) << target;
  }
  ::kill(keeper, SIGKILL);
  reap_until({keeper}, Clock::now() + std::chrono::seconds(5));

  // Unprobed, a keeper serves its idle time and no more.
  ASSERT_EQ(call(srv.address(), {{"ARTPULL_KEEP", "1"}}), 0) << messages();
  const auto handed = Clock::now();
  ASSERT_EQ(call(srv.address(), {{"ARTPULL_KEEP", "1"}}), 0) << messages();
  EXPECT_EQ(srv.connections(), 2);
  const std::set<pid_t> left = reap_until(adopted(), handed + std::chrono::milliseconds(2500));
  EXPECT_TRUE(left.empty()) << "a keeper outlived its idle time";
  EXPECT_GE(Clock::now() - handed, std::chrono::milliseconds(900));
  EXPECT_EQ(line(), "2 test.a\r\n");
}

TEST_F(Keeper, AnotherUserIsRefusedOnTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  FakeServer srv(o);
  set_line("test.a\r\n");
  ASSERT_EQ(call(srv.address(), {{"ARTPULL_KEEP", "3"}}), 0) << messages();
  fs::path dir = runtime_ / "artpull";
  std::string socket;
  for (auto& e : fs::directory_iterator(dir)) socket = e.path().string();
  ASSERT_FALSE(socket.empty());
  // Opened up for the test only, so that the peer check is all that stands
  // in the other user's way.
  ::chmod(runtime_.c_str(), 0711);
  ::chmod(dir.c_str(), 0711);
  ::chmod(socket.c_str(), 0777);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    // The keeper's welcome would come at once; a refusal is the end of the stream.
    if (::poll(&p, 1, 3000) != 1) ::_exit(5);
    ::_exit(::recv(fd, buf, sizeof buf, 0) == 0 ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(dir.c_str(), 0700);
  ::chmod(runtime_.c_str(), 0700);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << " (4: no connect, 5: no answer, 6: welcomed)";
  // The refusal cost the keeper nothing.
  ASSERT_EQ(call(srv.address(), {{"ARTPULL_KEEP", "3"}}), 0) << messages();
  EXPECT_EQ(srv.connections(), 1);
}

TEST_F(Keeper, ADirectoryOthersCanEnterIsNeverUsed) {
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  FakeServer srv(o);
  set_line("test.a\r\n");
  fs::create_directory(runtime_ / "artpull");
  ::chmod((runtime_ / "artpull").c_str(), 0755);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call(srv.address()), 0) << messages();
  EXPECT_EQ(srv.connections(), 2);
  EXPECT_TRUE(fs::is_empty(runtime_ / "artpull"));
}

}  // namespace
