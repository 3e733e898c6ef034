// Round trips per quiet group, and a full pull, over a slow link.
//
//   rtt_bench PROGRAM FETCHER PORT GROUP...
//   rtt_bench --pull FETCHER PORT GROUP COUNT ROUNDS [TLSPORT]
//
// Runs the driver PROGRAM (tolvera2) with FETCHER over every GROUP of the
// news server on 127.0.0.1:PORT once directly, so that each group line holds
// the newest article, and then through a proxy on loopback that holds every
// byte 25 ms in each direction (50 ms round trip) and each new connection
// one round trip before it reaches the server, as a TCP handshake over
// such a link would, a run in which no group has anything new. Prints the
// wall time and the round trips per quiet group, wall time / (groups x
// round trip), for the fetcher's default settings (a keeper holds the
// connection between the calls), with ARTPULL_KEEP=0 (every call connects)
// and with ARTPULL_TLS=off, each with and without a rules file in force (a
// kill by subject, a size limit and a cap for every group), under which the
// overview goes out with GROUP. The keepers live in a runtime directory of
// the benchmark's own.
//
// With --pull: FETCHER alone takes GROUP's articles 1 to COUNT from mark 0,
// in a fresh directory, through the proxy and on loopback without it, with
// ARTPULL_WINDOW=64, with the window unset (it grows) and with
// ARTPULL_WINDOW=256; every variant once per round, in turn, ROUNDS rounds.
// Prints the median and the spread (min-max) of each, and of each round's
// time against that round's ARTPULL_WINDOW=64 on the same link. With
// TLSPORT, where the server speaks TLS from the first byte (ARTPULL_CAFILE
// names its CA), the pull with the window unset also goes over TLS, through
// a proxy of its own, and is set against the plain one of its round.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kOneWay = std::chrono::milliseconds(25);
constexpr double kRoundTrip = 0.050;
constexpr int kTickMs = 20;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "rtt_bench: %s\n", why.c_str());
  std::exit(1);
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot reach the server");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Chunk {
  Clock::time_point due;
  std::string bytes;
};

// One direction of a proxied connection: what `from` sends reaches `to`
// kOneWay later; the end of the stream too.
void carry(int from, int to) {
  std::deque<Chunk> held;
  bool ended = false;
  while (!ended || !held.empty()) {
    int wait_ms = kTickMs;
    if (!held.empty()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - Clock::now());
      wait_ms = static_cast<int>(std::max<long>(0, std::min<long>(left.count(), kTickMs)));
    }
    pollfd p{from, static_cast<short>(ended ? 0 : POLLIN), 0};
    if (::poll(&p, 1, wait_ms) > 0 && !ended) {
      char buf[65536];
      long n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0)
        ended = true;
      else
        held.push_back({Clock::now() + kOneWay, std::string(buf, static_cast<std::size_t>(n))});
    }
    while (!held.empty() && held.front().due <= Clock::now()) {
      const std::string& b = held.front().bytes;
      if (::send(to, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<long>(b.size())) return;
      held.pop_front();
    }
  }
  ::shutdown(to, SHUT_WR);
}

class Proxy {
 public:
  explicit Proxy(int server_port) : server_port_(server_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      die("cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { accept_all(); });
  }
  ~Proxy() {
    stop_ = true;
    thread_.join();
    for (auto& t : relays_) t.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void accept_all() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, kTickMs) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      relays_.emplace_back([this, client] { relay(client); });
    }
  }
  // On loopback the connect is done at once; over the link its handshake
  // costs a round trip before the server sees the connection, so the
  // relay holds it that long first.
  void relay(int client) {
    std::this_thread::sleep_for(2 * kOneWay);
    int server = dial(server_port_);
    std::thread back([=] { carry(server, client); });
    carry(client, server);
    back.join();
    ::close(server);
    ::close(client);
  }
  int server_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> relays_;
};

void write_list(const fs::path& dir, int port, const std::vector<std::string>& groups) {
  std::ofstream f(dir / "groups.id", std::ios::binary | std::ios::trunc);
  f << "SERVER=127.0.0.1:" << port << "\r\n";
  for (auto& g : groups) f << g << "\r\n";
}

// The server line of the list pointed at another port; the marks kept.
void repoint_list(const fs::path& dir, int port) {
  std::ifstream in(dir / "groups.id", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text = text.substr(text.find("\r\n"));
  std::ofstream f(dir / "groups.id", std::ios::binary | std::ios::trunc);
  f << "SERVER=127.0.0.1:" << port << text;
}

using Env = std::vector<std::pair<std::string, std::string>>;

// Runs `argv` in `dir` with `env` added and nothing on its standard files;
// the wall time it took, and its wait status in `status`.
double run_quietly(const fs::path& dir, const std::vector<std::string>& argv, const Env& env,
                   int& status) {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(127);
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_driver(const fs::path& dir, const std::string& program, const std::string& fetcher,
                  const Env& env) {
  int status = 0;
  const double took = run_quietly(dir, {program, fetcher}, env, status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("the driver failed, status " + std::to_string(status));
  return took;
}

// The fetcher from mark 0 in a fresh directory; dies unless every article
// arrived and the mark is the last.
double pull_once(const fs::path& dir, const std::string& fetcher, const std::string& server,
                 const std::string& group, std::size_t count, const Env& env) {
  fs::remove_all(dir);
  fs::create_directory(dir);
  std::ofstream(dir / "group.id", std::ios::binary) << "0 " << group << "\r\n";
  int status = 0;
  const double took = run_quietly(dir, {fetcher, server, group}, env, status);
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "group.id") ++files;
  std::ifstream in(dir / "group.id", std::ios::binary);
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || files != count ||
      line != std::to_string(count) + " " + group + "\r\n")
    die("the pull failed: status " + std::to_string(status) + ", " + std::to_string(files) +
        " articles, group line " + line);
  return took;
}

struct Spread {
  double median, least, most;
};

Spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

int pull_main(int argc, char** argv) {
  if (argc != 7 && argc != 8)
    die("usage: rtt_bench --pull FETCHER PORT GROUP COUNT ROUNDS [TLSPORT]");
  const std::string fetcher = argv[2];
  const int port = std::atoi(argv[3]);
  const std::string group = argv[4];
  const std::size_t count = static_cast<std::size_t>(std::atol(argv[5]));
  const int rounds = std::atoi(argv[6]);
  char tmpl[] = "/tmp/pull-bench.XXXXXX";
  if (!::mkdtemp(tmpl)) die("no temporary directory");
  const fs::path dir = fs::path(tmpl) / "work";
  // Each call connects, and no article waits for a sync: the link is timed.
  const Env common = {{"ARTPULL_KEEP", "0"}, {"ARTPULL_SYNC", "0"}};
  const int tls_port = argc == 8 ? std::atoi(argv[7]) : 0;
  struct Variant {
    const char* name;
    Env env;
    bool tls = false;
  };
  std::vector<Variant> variants = {{"ARTPULL_WINDOW=64", {{"ARTPULL_WINDOW", "64"}}},
                                   {"window unset (grows)", {}},
                                   {"ARTPULL_WINDOW=256", {{"ARTPULL_WINDOW", "256"}}}};
  constexpr std::size_t kGrowing = 1;
  if (tls_port) variants.push_back({"window unset (grows), nntps", {}, true});
  struct Link {
    const char* name;
    bool proxied;
    std::vector<std::vector<double>> times;
  };
  Link links[] = {{"50 ms round trip", true, {}}, {"loopback", false, {}}};
  for (Link& link : links) link.times.resize(variants.size());
  Proxy proxy(port);
  std::optional<Proxy> tls_proxy;
  if (tls_port) tls_proxy.emplace(tls_port);
  for (int r = 0; r < rounds; ++r) {
    for (Link& link : links) {
      for (std::size_t v = 0; v < variants.size(); ++v) {
        Env env = common;
        env.insert(env.end(), variants[v].env.begin(), variants[v].env.end());
        const int direct = variants[v].tls ? tls_port : port;
        const int proxied = variants[v].tls ? tls_proxy->port() : proxy.port();
        const std::string server = std::string(variants[v].tls ? "nntps://" : "") +
                                   "127.0.0.1:" + std::to_string(link.proxied ? proxied : direct);
        link.times[v].push_back(pull_once(dir, fetcher, server, group, count, env));
      }
    }
  }
  for (const Link& link : links) {
    for (std::size_t v = 0; v < variants.size(); ++v) {
      const Spread t = spread_of(link.times[v]);
      std::vector<double> ratios;
      for (std::size_t r = 0; r < link.times[v].size(); ++r)
        ratios.push_back(link.times[v][r] / link.times[0][r]);
      const Spread q = spread_of(ratios);
      std::printf(
          "%zu articles, %s, %s: median %.3f s (%.3f-%.3f), %.0f articles/s; "
          "against window 64 in its round: median %.2fx (%.2f-%.2f), %d rounds\n",
          count, link.name, variants[v].name, t.median, t.least, t.most,
          static_cast<double>(count) / t.median, q.median, q.least, q.most, rounds);
      if (!variants[v].tls) continue;
      std::vector<double> over_plain;
      for (std::size_t r = 0; r < link.times[v].size(); ++r)
        over_plain.push_back(link.times[v][r] / link.times[kGrowing][r]);
      const Spread p = spread_of(over_plain);
      std::printf(
          "%zu articles, %s, nntps against plain, window unset, in its round: "
          "median %.2fx (%.2f-%.2f)\n",
          count, link.name, p.median, p.least, p.most);
    }
  }
  fs::remove_all(tmpl);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--pull") return pull_main(argc, argv);
  if (argc < 5) die("usage: rtt_bench PROGRAM FETCHER PORT GROUP...");
  const std::string program = argv[1], fetcher = argv[2];
  const int port = std::atoi(argv[3]);
  const std::vector<std::string> groups(argv + 4, argv + argc);
  const double n = static_cast<double>(groups.size());

  char tmpl[] = "/tmp/rtt-bench.XXXXXX";
  if (!::mkdtemp(tmpl)) die("no temporary directory");
  const fs::path dir = tmpl;
  const fs::path work = dir / "work", runtime = dir / "run";
  fs::create_directory(work);
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  write_list(work, port, groups);
  const std::string rules = (dir / "rules.txt").string();
  {
    std::ofstream f(rules, std::ios::binary | std::ios::trunc);
    f << "* kill Subject /cheap|free money/\n* bytes 100000\n* max 200\n";
  }
  // Every group line at the newest article.
  run_driver(work, program, fetcher, {{"ARTPULL_KEEP", "0"}});
  fs::remove(work / "news.dmp");
  {
    Proxy proxy(port);
    repoint_list(work, proxy.port());
    struct Row {
      const char* name;
      std::vector<std::pair<std::string, std::string>> env;
    };
    for (const Row& row :
         {Row{"default settings (keeper)", {}}, Row{"ARTPULL_KEEP=0", {{"ARTPULL_KEEP", "0"}}},
          Row{"ARTPULL_TLS=off", {{"ARTPULL_TLS", "off"}}},
          Row{"rules, keeper", {{"ARTPULL_RULES", rules}}},
          Row{"rules, ARTPULL_KEEP=0", {{"ARTPULL_RULES", rules}, {"ARTPULL_KEEP", "0"}}},
          Row{"rules, ARTPULL_TLS=off", {{"ARTPULL_RULES", rules}, {"ARTPULL_TLS", "off"}}}}) {
      const double t = run_driver(work, program, fetcher, row.env);
      std::printf("%zu quiet groups at 50 ms round trip, %s: %.2f s, %.2f round trips per group\n",
                  groups.size(), row.name, t, t / (n * kRoundTrip));
      if (fs::exists(work / "news.dmp") && fs::file_size(work / "news.dmp") > 0)
        die("a quiet run fetched articles");
    }
  }
  // With the proxy gone the keepers' server connections close, and they end.
  for (int i = 0; i < 100 && !fs::is_empty(runtime / "artpull"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!fs::is_empty(runtime / "artpull")) die("a keeper outlived its server");
  fs::remove_all(dir);
  return 0;
}
