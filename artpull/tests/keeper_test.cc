// The connection keeper, with the program itself against the scripted
// server: which calls share a server connection, what a dying keeper costs,
// when a keeper ends, and who may reach it. The test process adopts the
// keepers (a subreaper), so that each test ends and reaps every one.
#include "artpull/keeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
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
#include "artpull/tests/fetcher.h"
#include "artpull/tests/support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kCallCap = std::chrono::seconds(20);

using ft::Env;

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

class Keeper : public ::testing::Test, public ft::Fetcher {
 protected:
  // The keeper's settings of the test (short idle time), and a runtime
  // directory of the test's own.
  Keeper() : Fetcher(ft::program()) {
    base_ = dir.root();
    work_ = dir.work();
    runtime_ = base_ / "run";
    env = {{"XDG_RUNTIME_DIR", runtime_.string()},
           {"ARTPULL_KEEP", "1"},
           {"ARTPULL_TIMEOUT", "5"},
           {"ARTPULL_NETRC", netrc()}};
  }
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(base_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  }
  void TearDown() override {
    for (pid_t pid : adopted()) ::kill(pid, SIGKILL);
    EXPECT_TRUE(reap_until(adopted(), Clock::now() + std::chrono::seconds(5)).empty());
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

  // The program in the work directory with the test's settings and `extra`.
  th::RunSpec call_of(const std::string& server, const Env& extra = {}) const {
    th::RunSpec s = spec({server, "test.a"});
    s.argv0 = program_name_;
    for (const auto& [name, value] : extra) s.env.emplace_back(name, value);
    return s;
  }
  // The exit status of a call; its messages join messages().
  int finish(th::Started& call) {
    const th::RunResult r = call.wait();
    messages_ += r.err;
    return ft::outcome_of(r).status;
  }
  int call(const std::string& server, const Env& extra = {}) {
    th::Started started(call_of(server, extra));
    return finish(started);
  }

  void set_line(const std::string& line) { set_exchange(line); }
  std::string line() { return exchange(); }
  // What every call of the test has said so far.
  const std::string& messages() const { return messages_; }

  // The article files of the work directory.
  std::map<std::string, std::string> articles() { return files(); }
  std::map<std::string, std::string> expected(const std::map<std::uint64_t, std::string>& all,
                                              std::uint64_t from, std::uint64_t to) {
    std::map<std::string, std::string> m;
    for (auto n = from; n <= to; ++n) m[std::to_string(n)] = all.at(n);
    return m;
  }

  fs::path base_, work_, runtime_;
  std::string messages_;
  std::string program_name_ = "artpull";  // the program's argv[0]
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
    set_netrc(k.user.empty() ? "" : "default login " + k.user + " password pw\n", 0600);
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

// The first call over TLS loads OpenSSL; the next, joining its keeper over
// that very connection, loads nothing of it, as the loader itself reports.
TEST_F(Keeper, ACallThatJoinsTheKeeperOfATlsConnectionLoadsNoTls) {
  const Cert cert = make_cert("IP:127.0.0.1");
  FakeOptions o;
  o.articles = plain_articles(1, 3);
  o.tls_cert = cert.cert;
  o.tls_key = cert.key;
  FakeServer srv(o);
  trust(cert.cert);
  const std::string server = "nntps://127.0.0.1:" + std::to_string(srv.port());
  const Env loads = {{"LD_DEBUG", "files"}};
  std::vector<std::string> said;
  for (const char* line : {"test.a\r\n", "3 test.a\r\n"}) {
    set_line(line);
    th::Started started(call_of(server, loads));
    const th::RunResult r = started.wait();
    EXPECT_EQ(ft::outcome_of(r).status, 0) << r.err;
    said.push_back(r.err);
  }
  EXPECT_NE(said[0].find("file=libssl.so"), std::string::npos) << said[0];
  EXPECT_EQ(said[1].find("file=libssl.so"), std::string::npos) << said[1];
  EXPECT_EQ(said[1].find("file=libcrypto.so"), std::string::npos) << said[1];
  EXPECT_EQ(line(), "3 test.a\r\n");
  EXPECT_EQ(articles(), expected(o.articles, 1, 3));
  EXPECT_EQ(srv.connections(), 1);
}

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
  th::Started pending(call_of(srv.address()));
  if (GetParam().when == Death::kInTheMiddleOfAReply) {
    // The server has sent the start of article 5 and stalls in it.
    EXPECT_TRUE(srv.wait_for_the_cut(kCallCap)) << messages();
    ::kill(*before.begin(), SIGKILL);
  }
  EXPECT_EQ(finish(pending), 0) << messages();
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
  // Of the caller's descriptors none: not the work directory's lock, nor
  // its standard streams (the harness's pipes and input file) or terminal;
  // the keepers' own directory is its own.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(proc / "fd", ec)) {
    const std::string target = link_of(e.path());
    EXPECT_TRUE(target.find(base_.string()) == std::string::npos ||
                target == (runtime_ / "artpull").string())
        << target;
    EXPECT_EQ(target.find("/dev/pts"), std::string::npos) << target;
    EXPECT_FALSE(target.starts_with("pipe:") || target.starts_with("/memfd:")) << target;
  }
  int probe = ::open(work_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the work directory is still locked";
  ::close(probe);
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

// The process list shows a keeper for what it is, not as the call that
// forked it, which would look like a fetch that hangs; a title longer than
// the call's command line takes the room of the environment after it. A
// host name is looked up by the resolver's own thread before the fork.
struct TitleCase {
  const char* name;
  const char* program_name;
  const char* host;
};

std::ostream& operator<<(std::ostream& os, const TitleCase& c) {
  return os << c.name;
}

class Titles : public Keeper, public ::testing::WithParamInterface<TitleCase> {};

TEST_P(Titles, TheProcessListShowsTheKeeperAndTheHostItKeeps) {
  const TitleCase& c = GetParam();
  program_name_ = c.program_name;
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  FakeServer srv(o);
  const std::string server = c.host + srv.address().substr(srv.address().find(':'));
  set_line("test.a\r\n");
  ASSERT_EQ(call(server, {{"ARTPULL_KEEP", "5"}}), 0) << messages();
  const std::set<pid_t> found = adopted();
  ASSERT_EQ(found.size(), 1u);
  const fs::path proc = "/proc/" + std::to_string(*found.begin());
  EXPECT_EQ(th::read_file(proc / "cmdline"), "artpull: keeping " + std::string(c.host) + '\0');
  EXPECT_EQ(th::read_file(proc / "comm"), "artpull: keeper\n");
  // The keeper serves on under its title.
  ASSERT_EQ(call(server, {{"ARTPULL_KEEP", "5"}}), 0) << messages();
  EXPECT_EQ(srv.connections(), 1) << messages();
  EXPECT_EQ(line(), "2 test.a\r\n");
}

INSTANTIATE_TEST_SUITE_P(Keeper, Titles,
                         ::testing::Values(TitleCase{"InTheRoomOfTheArguments", "artpull",
                                                     "127.0.0.1"},
                                           TitleCase{"LongerThanTheArguments", "a", "127.0.0.1"},
                                           TitleCase{"AfterALookUp", "artpull", "localhost"}),
                         [](const auto& info) { return std::string(info.param.name); });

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

// ---- who answers ----------------------------------------------------------------------

// A listener at `path` that never accepts: a connection made to it waits
// in its queue, where the test sees it.
int listen_at(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 4) != 0)
    ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
  return fd;
}

bool connection_waiting(int listener) {
  pollfd p{listener, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The socket name the keepers give an identity.
std::string socket_name_of(const std::string& identity) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(identity.data(), identity.size(), digest, &len, EVP_sha256(), nullptr);
  std::string name;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < 16; ++i) name += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return name;
}

struct RuntimeDir {
  explicit RuntimeDir(const fs::path& dir) { ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1); }
  ~RuntimeDir() { ::unsetenv("XDG_RUNTIME_DIR"); }
};

// The swap of the checked directory for another, between the check and the
// connect: the test stands in that window itself, between the call that
// checks the place and the one that connects. The decoy is a sound private
// directory of the same user with a listener at the socket's name, so that
// only the descriptor keeps the call away from it.
TEST_F(Keeper, TheSocketIsReachedThroughTheDirectoryThatWasChecked) {
  RuntimeDir runtime(runtime_);
  const std::string identity = "news.example\n119\nnntp";
  fs::create_directory(runtime_ / "artpull");
  fs::create_directory(runtime_ / "decoy");
  ::chmod((runtime_ / "artpull").c_str(), 0700);
  ::chmod((runtime_ / "decoy").c_str(), 0700);
  const int decoy = listen_at((runtime_ / "decoy" / socket_name_of(identity)).string());
  artpull::keeper::Place checked;
  artpull::keeper::find_place(checked);
  ASSERT_GE(checked.dir, 0) << checked.refused;
  ASSERT_EQ(::renameat2(AT_FDCWD, (runtime_ / "artpull").c_str(), AT_FDCWD,
                        (runtime_ / "decoy").c_str(), RENAME_EXCHANGE),
            0);
  artpull::net::Conn c;
  EXPECT_FALSE(artpull::keeper::join(checked, c, identity, Clock::now()));
  EXPECT_FALSE(connection_waiting(decoy)) << "the connect looked the name up again";
  // A look at the place made now finds the decoy under the name, and reaches it.
  artpull::keeper::Place after;
  artpull::keeper::find_place(after);
  EXPECT_FALSE(artpull::keeper::join(after, c, identity, Clock::now()));
  EXPECT_TRUE(connection_waiting(decoy));
  ::close(decoy);
}

// Another user serves the socket under its real name (bound there, then
// listening as nobody): calls see it is not the user's and connect on
// their own; the next keeper clears the name and serves.
TEST_F(Keeper, AKeeperOfAnotherUserIsNeverTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  FakeServer srv(o);
  set_line("test.a\r\n");
  ASSERT_EQ(call(srv.address()), 0) << messages();
  std::string socket;
  for (auto& e : fs::directory_iterator(runtime_ / "artpull")) socket = e.path().string();
  ASSERT_FALSE(socket.empty());
  for (pid_t pid : adopted()) ::kill(pid, SIGKILL);
  ASSERT_TRUE(reap_until(adopted(), Clock::now() + std::chrono::seconds(5)).empty());
  fs::remove(socket);

  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  pid_t impostor = ::fork();
  if (impostor == 0) {
    ::close(told[0]);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 16) != 0) ::_exit(4);
    if (::write(told[1], "l", 1) != 1) ::_exit(5);
    // Welcomes every caller as a keeper would, and says what each sent.
    for (;;) {
      int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      const char welcome[] = "200 kept connection\r\n";
      if (::write(client, welcome, sizeof welcome - 1) < 0) ::_exit(6);
      char buf[256];
      while (::read(client, buf, sizeof buf) > 0)
        if (::write(told[1], "c", 1) != 1) ::_exit(7);
      ::close(client);
    }
  }
  ::close(told[1]);
  char ready = 0;
  ASSERT_EQ(::read(told[0], &ready, 1), 1);

  set_line("test.a\r\n");
  EXPECT_EQ(call(srv.address()), 0) << messages();
  EXPECT_EQ(line(), "2 test.a\r\n");
  EXPECT_EQ(srv.connections(), 2) << messages();
  set_line("test.a\r\n");
  // Served by the call's own keeper, which took the name over.
  EXPECT_EQ(call(srv.address()), 0) << messages();
  EXPECT_EQ(srv.connections(), 2) << messages();
  // Every article is the server's (each call fetched the group anew).
  for (auto& [name, text] : articles())
    EXPECT_EQ(text, o.articles.at(std::stoull(name.substr(0, name.find('_'))))) << name;
  ::kill(impostor, SIGKILL);
  ::waitpid(impostor, nullptr, 0);
  ::fcntl(told[0], F_SETFL, O_NONBLOCK);
  char sent = 0;
  EXPECT_NE(::read(told[0], &sent, 1), 1) << "the impostor was spoken to";
  ::close(told[0]);
}

// Where another user could change the place of the keepers (a runtime
// directory kept from another user by su or sudo -E, or one open to all),
// no keeper is made or joined, and each call says so once.
struct PlaceCase {
  const char* name;
  void (*make)(const fs::path& base, const fs::path& runtime);
  const char* refused;  // what the line says of the place; null: keepers are used
  bool at_base;         // the line names the runtime directory's parent
};

std::ostream& operator<<(std::ostream& os, const PlaceCase& c) {
  return os << c.name;
}

class Places : public Keeper, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(Places, OneThatAnotherUserCouldChangeIsRefusedAndTheCallsGoOnTheirOwn) {
  const PlaceCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  FakeServer srv(o);
  set_line("test.a\r\n");
  c.make(base_, runtime_);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call(srv.address()), 0) << messages();
  EXPECT_EQ(line(), "2 test.a\r\n");
  if (!c.refused) {
    EXPECT_EQ(srv.connections(), 1) << messages();
    EXPECT_EQ(messages().find("no keeper"), std::string::npos) << messages();
    return;
  }
  EXPECT_EQ(srv.connections(), 2) << messages();
  const std::string said = "artpull: " + srv.address() +
                           " test.a: no keeper: " + (c.at_base ? base_ : runtime_).string() +
                           c.refused + "; this call connects on its own\n";
  EXPECT_EQ(messages(),
            said + "test.a: 2 articles, mark 2\n" + said + "test.a: 0 articles, mark 2\n");
  EXPECT_TRUE(!fs::exists(runtime_ / "artpull") || fs::is_empty(runtime_ / "artpull"));
}

INSTANTIATE_TEST_SUITE_P(
    Keeper, Places,
    ::testing::Values(
        PlaceCase{"WritableByAll",
                  [](const fs::path&, const fs::path& run) { ::chmod(run.c_str(), 0777); },
                  " can be changed by another user", false},
        PlaceCase{"WritableByTheGroup",
                  [](const fs::path&, const fs::path& run) { ::chmod(run.c_str(), 0770); },
                  " can be changed by another user", false},
        PlaceCase{"AnotherUsers",
                  [](const fs::path&, const fs::path& run) {
                    EXPECT_EQ(::chown(run.c_str(), 65534, 65534), 0);
                  },
                  " can be changed by another user", false},
        PlaceCase{"ParentWritableByAll",
                  [](const fs::path& base, const fs::path&) { ::chmod(base.c_str(), 0777); },
                  " can be changed by another user", true},
        PlaceCase{"StickyForAll",
                  [](const fs::path&, const fs::path& run) { ::chmod(run.c_str(), 01777); },
                  nullptr, false},
        PlaceCase{"KeeperDirectoryOpenToOthers",
                  [](const fs::path&, const fs::path& run) {
                    fs::create_directory(run / "artpull");
                    ::chmod((run / "artpull").c_str(), 0755);
                  },
                  "/artpull is no private directory of this user", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
