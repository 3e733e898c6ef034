// Fetch speed and memory of the fetcher.
//
//   artpull_bench [--against OTHER_ARTPULL] PORT GROUP COUNT [ROUNDS]
//   artpull_bench --groups PORT COUNT ROUNDS GROUP...
//   artpull_bench --tls PORT TLSPORT GROUP COUNT ROUNDS [OTHER_ARTPULL]
//
// Against the news server on 127.0.0.1:PORT, whose GROUP holds articles 1 to
// COUNT: three floors and the fetcher itself for several request windows,
// each fetcher run in a fresh directory, every variant once per round so that
// the machine's load falls on all of them alike. With --against, another
// build of the fetcher runs beside this one in every round (before and after
// a change). Then the fetcher's peak memory for one small and one huge
// article from a built-in server that makes the article up as it goes. With
// --groups: the fetcher run for each GROUP in turn, as a driver runs it, with
// and without the STARTTLS attempt.
// With --tls: the same pull of GROUP without TLS on PORT, with TLS from the
// first byte on TLSPORT and with STARTTLS on PORT (ARTPULL_CAFILE names the
// server's CA), round by round, each also as a call that fetches nothing,
// which is the connection's set-up alone, with the CPU time of the server's
// readers meanwhile beside the fetcher's; then the floor of the same pull
// (unnamed files, then linked) with TLS from the first byte and without.
// With OTHER_ARTPULL, that build's pull with TLS from the first byte too, in
// the same rounds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr unsigned kWindows[] = {1, 4, 16, 64, 256};
constexpr unsigned kDefaultWindow = 64;
constexpr std::size_t kSmallArticle = 1 << 20;
constexpr std::size_t kHugeArticle = 512u << 20;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "artpull_bench: %s\n", why.c_str());
  std::exit(1);
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) die("send failed");
    done += static_cast<std::size_t>(n);
  }
}

// Reads answers: `count` single-line ones or data blocks.
struct Reader {
  int fd;
  std::string buf;
  std::size_t pos = 0;
  SSL* tls = nullptr;  // set: read through TLS
  // A server that leaves Nagle's algorithm on waits for each segment's
  // acknowledgement, so every read of the socket asks for one at once, as
  // the fetcher does; a record already read ahead took nothing from it.
  ssize_t read_tls(char* into, int cap) {
    BIO* socket = BIO_next(SSL_get_rbio(tls));
    const std::uint64_t before = BIO_number_read(socket);
    const int n = SSL_read(tls, into, cap);
    if (BIO_number_read(socket) != before) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    return n;
  }
  std::string line() {
    for (;;) {
      std::size_t lf = buf.find('\n', pos);
      if (lf != std::string::npos) {
        std::string l = buf.substr(pos, lf - pos);
        pos = lf + 1;
        if (pos > kChunk) {
          buf.erase(0, pos);
          pos = 0;
        }
        return l;
      }
      char tmp[kChunk];
      ssize_t n = tls ? read_tls(tmp, sizeof tmp) : ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) die("connection lost");
      buf.append(tmp, static_cast<std::size_t>(n));
    }
  }
};

// TLS from the first byte on the connected `fd`, the server's certificate
// checked against ARTPULL_CAFILE, read through a buffer beneath OpenSSL as
// the fetcher reads it; dies when the handshake fails.
SSL* tls_client(int fd) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const char* ca = std::getenv("ARTPULL_CAFILE");
  if (!ctx || !ca || SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1)
    die("no TLS context with the CA of ARTPULL_CAFILE");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* tls = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the connection holds its own reference
  BIO* in = BIO_new(BIO_f_buffer());
  BIO_set_read_buffer_size(in, 128 * 1024);
  SSL_set_bio(tls, BIO_push(in, BIO_new_socket(fd, BIO_NOCLOSE)), BIO_new_socket(fd, BIO_NOCLOSE));
  if (SSL_connect(tls) != 1) die("the TLS handshake failed");
  return tls;
}

void send_all_tls(SSL* tls, const std::string& s) {
  std::size_t done = 0;
  if (!s.empty() && SSL_write_ex(tls, s.data(), s.size(), &done) != 1) die("send failed");
}

// The floors: one connection, every ARTICLE request sent at once by a
// second thread, each answer read line by line (CRLF and stuffed dots kept as
// they came) and, but for the first, written in one write per article (one
// per 64 KiB of a larger one) to a file of its own.
enum class FloorFiles {
  kNone,               // the answers thrown away
  kNamed,              // open(NUMBER, O_CREAT | O_EXCL), write, close
  kUnnamedThenLinked,  // open(".", O_TMPFILE), write, linkat to NUMBER, close
};
constexpr FloorFiles kFloors[] = {FloorFiles::kNone, FloorFiles::kNamed,
                                  FloorFiles::kUnnamedThenLinked};

const char* floor_words(FloorFiles files) {
  switch (files) {
    case FloorFiles::kNone:
      return "answers discarded";
    case FloorFiles::kNamed:
      return "each written to a new named file (open O_EXCL, write, close)";
    case FloorFiles::kUnnamedThenLinked:
      return "each written to an unnamed file, then linked (open O_TMPFILE, write, linkat, close)";
  }
  return "";
}

int open_floor_file(FloorFiles files, const fs::path& dir, int number) {
  const fs::path name = dir / std::to_string(number);
  int fd = -1;
  if (files == FloorFiles::kNamed)
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  else if (files == FloorFiles::kUnnamedThenLinked)
    fd = ::open(dir.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
  else
    return -1;
  if (fd < 0) die("cannot open a file for article " + std::to_string(number));
  return fd;
}

// The fetcher's own way to name an unnamed file: through its descriptor
// where the kernel allows it, else through its /proc entry.
void close_floor_file(FloorFiles files, const fs::path& dir, int number, int fd) {
  if (fd < 0) return;
  if (files == FloorFiles::kUnnamedThenLinked) {
    static bool descriptor_link_refused = false;
    const fs::path name = dir / std::to_string(number);
    int rc = -1;
    if (!descriptor_link_refused) {
      rc = ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
      descriptor_link_refused = rc != 0;
    }
    if (descriptor_link_refused) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (rc != 0) die("cannot link article " + std::to_string(number));
  }
  ::close(fd);
}

double cpu_seconds(const rusage& ru) {
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

struct Timing {
  double seconds;
  double cpu_seconds;  // user and system
};

// With `tls`, the connection speaks TLS from the first byte, and the
// requests go out before the first answer is read (a TLS connection takes
// no reads and writes from two threads at once); they fit in the server's
// receive buffer, so it never waits for the client to read.
Timing floor_run(int port, const std::string& group, int count, FloorFiles files,
                 bool tls = false) {
  fs::path dir = fs::temp_directory_path() / ("artpull-floor-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directory(dir);
  rusage ru0{}, ru1{};
  getrusage(RUSAGE_SELF, &ru0);
  auto t0 = Clock::now();
  int fd = dial(port);
  Reader r{fd, {}, 0, tls ? tls_client(fd) : nullptr};
  auto send = [&](const std::string& text) {
    if (r.tls)
      send_all_tls(r.tls, text);
    else
      send_all(fd, text);
  };
  r.line();
  send("GROUP " + group + "\r\n");
  r.line();
  std::string all;
  for (int n = 1; n <= count; ++n) all += "ARTICLE " + std::to_string(n) + "\r\n";
  std::thread writer;
  if (r.tls)
    send(all);
  else
    writer = std::thread([&] { send(all); });
  int got = 0;
  for (int i = 0; i < count; ++i) {
    std::string status = r.line();
    if (status.starts_with("220")) {
      ++got;
      const int file = open_floor_file(files, dir, i + 1);
      std::string body;
      for (std::string l; (l = r.line()) != ".\r";) {
        body += l;
        body += '\n';
        if (body.size() >= kChunk) {
          if (file >= 0 && ::write(file, body.data(), body.size()) < 0) die("write failed");
          body.clear();
        }
      }
      if (file >= 0 && ::write(file, body.data(), body.size()) < 0) die("write failed");
      close_floor_file(files, dir, i + 1, file);
    }
  }
  if (writer.joinable()) writer.join();
  send("QUIT\r\n");
  SSL_free(r.tls);
  ::close(fd);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &ru1);
  fs::remove_all(dir);
  if (got != count) die("floor: got " + std::to_string(got) + " articles");
  return {s, cpu_seconds(ru1) - cpu_seconds(ru0)};
}

struct Child {
  double seconds;
  double cpu_seconds;  // the call's own, user and system; a keeper's is not counted
  long max_rss_kib;
  int status;
  double server_cpu_seconds = 0;  // its server readers', when they were watched
};

// The news server's readers: one process per connection, by this name.
constexpr char kReaderName[] = "nnrpd";

// The CPU time a process has had so far, in seconds (the scheduler's own
// count, finer than the ticks of /proc/PID/stat); false once it has ended.
bool cpu_of(pid_t pid, double& seconds) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  if (!(in >> ns)) return false;
  seconds = static_cast<double>(ns) / 1e9;
  return true;
}

bool is_reader(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  return std::getline(in, name) && name == kReaderName;
}

// Watches the server's readers while a call runs, so that the time the
// server spends on the call's articles is told apart from the call's own:
// a reader that ends with the call is seen until its last sample, every
// millisecond or so. A process that is no reader at the first sample is
// passed over from then on; one started later is looked at until it is one
// (a forked child takes the reader's name only when it executes it).
struct ReaderWatch {
  std::map<pid_t, double> last;
  std::set<pid_t> others;
  bool started = false;
  void sample() {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (others.count(pid)) continue;
      if (!last.count(pid) && !is_reader(pid)) {
        if (!started) others.insert(pid);
        continue;
      }
      double cpu = 0;
      if (cpu_of(pid, cpu)) last[pid] = cpu;
    }
    started = true;
  }
  // Readers alive at the start count from there; later ones from 0.
  double used(const std::map<pid_t, double>& at_start) const {
    double sum = 0;
    for (const auto& [pid, cpu] : last) {
      auto s = at_start.find(pid);
      sum += cpu - (s == at_start.end() ? 0 : s->second);
    }
    return sum;
  }
};

enum class StartTlsAttempt { kDefault, kOff };
enum class Sync { kOff, kOn };
// A keeper left by an earlier call relays every later call's requests while
// it lives (five seconds idle); kOff makes each call connect on its own.
enum class Keeper { kDefault, kOff };

struct FetcherRun {
  const char* program = ARTPULL_PATH;
  unsigned window = kDefaultWindow;
  Sync sync = Sync::kOff;
  StartTlsAttempt tls = StartTlsAttempt::kDefault;
  Keeper keeper = Keeper::kDefault;
  std::uint64_t mark = 0;                                     // the group line's
  std::vector<std::pair<std::string, std::string>> env = {};  // besides the above
  bool quiet = false;                                         // its summary line not shown
  bool watch_server = false;  // the server's readers' CPU measured meanwhile
};

// The fetcher in a fresh directory, from mark 0.
Child fetcher(const std::string& server, const std::string& group, const FetcherRun& run,
              std::size_t* files_out) {
  fs::path dir = fs::temp_directory_path() / ("artpull-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directory(dir);
  std::ofstream(dir / "group.id", std::ios::binary) << run.mark << " " << group << "\r\n";
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("ARTPULL_WINDOW", std::to_string(run.window).c_str(), 1);
    setenv("ARTPULL_SYNC", run.sync == Sync::kOn ? "1" : "0", 1);
    if (run.tls == StartTlsAttempt::kOff) setenv("ARTPULL_TLS", "off", 1);
    if (run.keeper == Keeper::kOff) setenv("ARTPULL_KEEP", "0", 1);
    for (const auto& [name, value] : run.env) setenv(name.c_str(), value.c_str(), 1);
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    if (run.quiet) dup2(null, 2);
    execl(run.program, "artpull", server.c_str(), group.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  double server_cpu = 0;
  if (run.watch_server) {
    ReaderWatch watch;
    watch.sample();
    const auto at_start = watch.last;
    while (wait4(pid, &status, WNOHANG, &ru) == 0) {
      watch.sample();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    server_cpu = watch.used(at_start);
  } else {
    wait4(pid, &status, 0, &ru);
  }
  Child c{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds(ru), ru.ru_maxrss,
          status, server_cpu};
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "group.id") ++files;
  if (files_out) *files_out = files;
  fs::remove_all(dir);
  return c;
}

// A server with one article of `size` bytes, made up line by line as it is
// sent, with a stuffed dot on every tenth line.
int serve_one_article(std::size_t size, std::thread& t) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0)
    die("cannot listen");
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  t = std::thread([lfd, size] {
    int fd = ::accept(lfd, nullptr, nullptr);
    Reader r{fd, {}, 0};
    send_all(fd, "200 bench\r\n");
    for (;;) {
      std::string cmd = r.line();
      if (cmd.starts_with("MODE"))
        send_all(fd, "200 ok\r\n");
      else if (cmd.starts_with("CAPABILITIES"))
        send_all(fd, "500 no capability list here\r\n");
      else if (cmd.starts_with("GROUP"))
        send_all(fd, "211 1 1 1 big.one\r\n");
      else if (cmd.starts_with("ARTICLE")) {
        std::string chunk = "220 1 <1@bench>\r\nSubject: big\r\n\r\n";
        std::size_t sent = 0;
        for (std::size_t line = 0; sent < size; ++line) {
          chunk += line % 10 == 0 ? "..dot-stuffed line of the huge article\r\n"
                                  : "a plain line of the huge article, nothing special in it\r\n";
          if (chunk.size() >= kChunk) {
            send_all(fd, chunk);
            sent += chunk.size();
            chunk.clear();
          }
        }
        send_all(fd, chunk + ".\r\n");
      } else {
        send_all(fd, "205 bye\r\n");
        break;
      }
    }
    ::close(fd);
    ::close(lfd);
  });
  return ntohs(a.sin_port);
}

long huge_rss(std::size_t size) {
  std::thread t;
  int port = serve_one_article(size, t);
  std::size_t files = 0;
  Child c = fetcher("127.0.0.1:" + std::to_string(port), "big.one", {}, &files);
  t.join();
  if (files != 1 || c.status != 0) die("huge article not fetched");
  return c.max_rss_kib;
}

// Every group in turn, each from mark 0 in a fresh directory; the median of
// the rounds' totals.
int groups_main(int argc, char** argv) {
  if (argc < 6) die("usage: artpull_bench --groups PORT COUNT ROUNDS GROUP...");
  const std::string server = "127.0.0.1:" + std::string(argv[2]);
  const std::size_t count = static_cast<std::size_t>(std::atoi(argv[3]));
  const int rounds = std::atoi(argv[4]);
  const std::vector<std::string> groups(argv + 5, argv + argc);
  for (StartTlsAttempt tls : {StartTlsAttempt::kDefault, StartTlsAttempt::kOff}) {
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
      double total = 0;
      for (const std::string& g : groups) {
        std::size_t files = 0;
        Child c = fetcher(server, g, {.tls = tls}, &files);
        if (c.status != 0 || files != count)
          die("artpull fetched " + std::to_string(files) + " files of " + g + ", status " +
              std::to_string(c.status));
        total += c.seconds;
      }
      t.push_back(total);
    }
    std::sort(t.begin(), t.end());
    std::printf("artpull %zu groups x %zu articles, ARTPULL_TLS %s: best %.3f s, median %.3f s\n",
                groups.size(), count, tls == StartTlsAttempt::kOff ? "off" : "default", t.front(),
                t[t.size() / 2]);
  }
  return 0;
}

// The times of one variant over the rounds.
// The median and the spread of one figure over the rounds.
struct Summary {
  double median, min, max;
};

Summary summary_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

struct Spread {
  std::vector<double> seconds, cpu_seconds;
  void add(double s, double cpu) {
    seconds.push_back(s);
    cpu_seconds.push_back(cpu);
  }
  double median() const { return summary_of(seconds).median; }
  double cpu_median() const { return summary_of(cpu_seconds).median; }
  double least() const { return summary_of(seconds).min; }
  double most() const { return summary_of(seconds).max; }
};

struct Row {
  FetcherRun run;
  Spread times{};
  long rss = 0;
};

std::string row_words(const FetcherRun& run) {
  char words[160];
  std::snprintf(words, sizeof words, "%s window %3u, sync %s%s%s",
                run.program == std::string(ARTPULL_PATH) ? "artpull" : "against", run.window,
                run.sync == Sync::kOn ? "on " : "off",
                run.keeper == Keeper::kOff ? ", no keeper" : "",
                run.tls == StartTlsAttempt::kOff ? ", no STARTTLS" : "");
  return words;
}

// The pull and the set-up alone, without TLS, with TLS from the first byte
// and with STARTTLS, interleaved round by round so that a busy moment of
// the machine falls on every variant alike: each call on a connection of
// its own (no keeper), and the pull through a keeper.
int tls_main(int argc, char** argv) {
  if (argc != 7 && argc != 8)
    die("usage: artpull_bench --tls PORT TLSPORT GROUP COUNT ROUNDS [OTHER_ARTPULL]");
  if (!std::getenv("ARTPULL_CAFILE")) die("ARTPULL_CAFILE must name the server's CA");
  const std::string port = argv[2], tls_port = argv[3], group = argv[4];
  const std::uint64_t count = std::strtoull(argv[5], nullptr, 10);
  const std::size_t rounds = std::strtoul(argv[6], nullptr, 10);
  if (rounds == 0) die("ROUNDS must be 1 or more");
  struct Variant {
    const char* name;
    std::string server;
    const char* starttls;  // ARTPULL_TLS
    const char* program = ARTPULL_PATH;
  };
  std::vector<Variant> variants = {{"plain", "127.0.0.1:" + port, "off"},
                                   {"nntps", "nntps://127.0.0.1:" + tls_port, "off"},
                                   {"STARTTLS", "127.0.0.1:" + port, "require"}};
  if (argc == 8) variants.push_back({"against", variants[1].server, "off", argv[7]});
  const std::size_t n = variants.size();
  // kKept: the pull through a keeper, which a call fetching nothing just
  // before it started or kept alive; the keeper then does the TLS work in
  // a process of its own, as for every call of a run but the first.
  enum Part { kPull, kSetUp, kKept };
  const char* const part_words[] = {"pull", "set-up (a call fetching nothing)",
                                    "pull through the keeper"};
  // [variant][part]: wall seconds and the fetcher's CPU seconds per round.
  std::vector<std::array<std::vector<double>, 3>> wall(variants.size()), cpu(variants.size()),
      server_cpu(variants.size());
  auto call = [&](std::size_t v, std::uint64_t mark, bool own_connection) {
    FetcherRun run{.program = variants[v].program,
                   .mark = mark,
                   .env = {{"ARTPULL_TLS", variants[v].starttls}},
                   .quiet = true,
                   .watch_server = true};
    if (own_connection) run.env.emplace_back("ARTPULL_KEEP", "0");
    std::size_t files = 0;
    Child c = fetcher(variants[v].server, group, run, &files);
    const std::size_t want = count - mark;
    if (c.status != 0 || files != want)
      die(std::string(variants[v].name) + ": artpull fetched " + std::to_string(files) +
          " files of " + std::to_string(want) + ", status " + std::to_string(c.status));
    return c;
  };
  // The floor of the same pull into unnamed files then linked, as the
  // fetcher stores them: [0] plain, [1] TLS from the first byte.
  std::vector<double> floor_wall[2];
  for (std::size_t r = 0; r < rounds; ++r) {
    for (Part part : {kPull, kSetUp, kKept}) {
      for (std::size_t v = 0; v < n; ++v) {
        if (part == kKept) call(v, count, false);
        const Child c = call(v, part == kSetUp ? count : 0, part != kKept);
        wall[v][part].push_back(c.seconds);
        cpu[v][part].push_back(c.cpu_seconds);
        server_cpu[v][part].push_back(c.server_cpu_seconds);
      }
    }
    for (bool tls : {false, true}) {
      const int at = std::stoi(tls ? tls_port : port);
      floor_wall[tls].push_back(
          floor_run(at, group, static_cast<int>(count), FloorFiles::kUnnamedThenLinked, tls)
              .seconds);
    }
  }
  std::printf(
      "%zu rounds, %llu articles, ms: median (min-max); artpull's CPU is the call's own, a "
      "keeper's not counted; the server's is that of its readers (%s) meanwhile\n",
      rounds, static_cast<unsigned long long>(count), kReaderName);
  for (std::size_t v = 0; v < n; ++v) {
    for (Part part : {kPull, kSetUp, kKept}) {
      Summary w = summary_of(wall[v][part]), c = summary_of(cpu[v][part]),
              sc = summary_of(server_cpu[v][part]);
      std::printf(
          "%-8s %-34s wall %7.1f (%.1f-%.1f), artpull's CPU %6.1f (%.1f-%.1f), the server's "
          "%6.1f (%.1f-%.1f)\n",
          variants[v].name, part_words[part], w.median * 1e3, w.min * 1e3, w.max * 1e3,
          c.median * 1e3, c.min * 1e3, c.max * 1e3, sc.median * 1e3, sc.min * 1e3, sc.max * 1e3);
    }
    // The set-up's time that is not the fetcher's own work is mostly the
    // server's: starting its reader and, over TLS, setting up its side.
    std::vector<double> waiting, transfer;
    for (std::size_t r = 0; r < rounds; ++r) {
      waiting.push_back(wall[v][kSetUp][r] - cpu[v][kSetUp][r]);
      transfer.push_back(wall[v][kPull][r] - wall[v][kSetUp][r]);
    }
    Summary idle = summary_of(waiting), t = summary_of(transfer);
    std::printf("%-8s %-34s wall %7.1f (%.1f-%.1f)\n", variants[v].name,
                "set-up, waiting (wall less CPU)", idle.median * 1e3, idle.min * 1e3,
                idle.max * 1e3);
    std::printf("%-8s %-34s wall %7.1f (%.1f-%.1f)\n", variants[v].name,
                "transfer (pull less set-up)", t.median * 1e3, t.min * 1e3, t.max * 1e3);
  }
  // Ratios taken within each round, where both ran on the same machine state.
  for (std::size_t v = 1; v < n; ++v) {
    for (Part part : {kPull, kSetUp, kKept}) {
      std::vector<double> ratio;
      for (std::size_t r = 0; r < rounds; ++r) ratio.push_back(wall[v][part][r] / wall[0][part][r]);
      Summary q = summary_of(ratio);
      std::printf("%s/plain, %s: %.2fx (%.2f-%.2f)\n", variants[v].name, part_words[part], q.median,
                  q.min, q.max);
    }
    std::vector<double> ratio;
    for (std::size_t r = 0; r < rounds; ++r)
      ratio.push_back((wall[v][kPull][r] - wall[v][kSetUp][r]) /
                      (wall[0][kPull][r] - wall[0][kSetUp][r]));
    Summary q = summary_of(ratio);
    std::printf("%s/plain, transfer: %.2fx (%.2f-%.2f)\n", variants[v].name, q.median, q.min,
                q.max);
    // Both ends of a pull are busy all along on loopback, so the pull is
    // as slow as the slower of them; these tell which end TLS slowed.
    for (auto [what, of] :
         {std::pair{"artpull's CPU", &cpu}, std::pair{"the server's CPU", &server_cpu}}) {
      std::vector<double> r;
      for (std::size_t i = 0; i < rounds; ++i) r.push_back((*of)[v][kPull][i] / (*of)[0][kPull][i]);
      Summary cq = summary_of(r);
      std::printf("%s/plain, pull, %s: %.2fx (%.2f-%.2f)\n", variants[v].name, what, cq.median,
                  cq.min, cq.max);
    }
  }
  for (bool tls : {false, true}) {
    Summary f = summary_of(floor_wall[tls]);
    std::printf("floor, %s: wall %.1f (%.1f-%.1f)\n", tls ? "TLS" : "plain", f.median * 1e3,
                f.min * 1e3, f.max * 1e3);
  }
  auto ratio_line = [&](const char* words, const std::vector<double>& a,
                        const std::vector<double>& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < rounds; ++i) r.push_back(a[i] / b[i]);
    Summary q = summary_of(r);
    std::printf("%s: %.2fx (%.2f-%.2f)\n", words, q.median, q.min, q.max);
  };
  ratio_line("TLS floor/plain floor", floor_wall[1], floor_wall[0]);
  ratio_line("plain pull/plain floor", wall[0][kPull], floor_wall[0]);
  ratio_line("nntps pull/TLS floor", wall[1][kPull], floor_wall[1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--groups") return groups_main(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--tls") return tls_main(argc, argv);
  const char* against = nullptr;
  if (argc > 2 && std::string(argv[1]) == "--against") {
    against = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 4) die("usage: artpull_bench [--against OTHER_ARTPULL] PORT GROUP COUNT [ROUNDS]");
  const int port = std::atoi(argv[1]);
  const std::string group = argv[2];
  const int count = std::atoi(argv[3]);
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  const std::string server = "127.0.0.1:" + std::to_string(port);

  std::vector<Row> rows;
  for (const char* program : {static_cast<const char*>(ARTPULL_PATH), against}) {
    if (!program) continue;
    for (unsigned w : kWindows) rows.push_back({.run = {.program = program, .window = w}});
    rows.push_back({.run = {.program = program, .sync = Sync::kOn}});
    rows.push_back(
        {.run = {.program = program, .tls = StartTlsAttempt::kOff, .keeper = Keeper::kOff}});
  }
  std::vector<Spread> floors(std::size(kFloors));
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t f = 0; f < std::size(kFloors); ++f) {
      const Timing t = floor_run(port, group, count, kFloors[f]);
      floors[f].add(t.seconds, t.cpu_seconds);
    }
    for (Row& row : rows) {
      // One request at a time costs a round trip per answer; once shows it.
      if (row.run.window == 1 && round > 0) continue;
      std::size_t files = 0;
      Child c = fetcher(server, group, row.run, &files);
      if (c.status != 0 || files != static_cast<std::size_t>(count))
        die("artpull fetched " + std::to_string(files) + " files, status " +
            std::to_string(c.status));
      row.times.add(c.seconds, c.cpu_seconds);
      row.rss = std::max(row.rss, c.max_rss_kib);
    }
  }

  std::printf("%d articles, %d rounds, medians (min-max); CPU is user and system per article\n",
              count, rounds);
  std::printf("floors: one connection, all requests at once, answers read line by line:\n");
  for (std::size_t f = 0; f < std::size(kFloors); ++f)
    std::printf("  floor %d, %s: %.3f s (%.3f-%.3f), %.0f articles/s, CPU %.1f us\n",
                static_cast<int>(f) + 1, floor_words(kFloors[f]), floors[f].median(),
                floors[f].least(), floors[f].most(), count / floors[f].median(),
                floors[f].cpu_median() * 1e6 / count);
  std::printf(
      "the fetcher (its keeper, once the first call has left one, relays later calls);\n"
      "its time over each floor's in the same round, median (min-max) of the rounds:\n");
  for (const Row& row : rows) {
    const Spread& t = row.times;
    std::string ratios;
    for (std::size_t f = 0; f < std::size(kFloors); ++f) {
      std::vector<double> r;
      for (std::size_t i = 0; i < t.seconds.size(); ++i)
        r.push_back(t.seconds[i] / floors[f].seconds[i]);
      const Summary q = summary_of(r);
      char words[80];
      std::snprintf(words, sizeof words, ", %.2fx (%.2f-%.2f) floor %d", q.median, q.min, q.max,
                    static_cast<int>(f) + 1);
      ratios += words;
    }
    std::printf("  %s: %.3f s (%.3f-%.3f), %.0f articles/s, CPU %.1f us%s, peak RSS %ld KiB\n",
                row_words(row.run).c_str(), t.median(), t.least(), t.most(), count / t.median(),
                t.cpu_median() * 1e6 / count, ratios.c_str(), row.rss);
  }

  long small = huge_rss(kSmallArticle);
  long huge = huge_rss(kHugeArticle);
  std::printf("peak RSS: %ld KiB for a %zu MiB article, %ld KiB for a %zu MiB article\n", small,
              kSmallArticle >> 20, huge, kHugeArticle >> 20);
  return 0;
}
