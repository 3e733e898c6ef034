// The keeper on POSIX: a forked child of the call that connected, listening
// on a socket in a private directory, relaying bytes between one client at
// a time and the server connection it inherited.
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "artpull/fault.h"
#include "artpull/keeper.h"

namespace artpull::keeper {
namespace {

constexpr std::size_t kMaxBuffered = 256 * 1024;
constexpr std::size_t kMaxCommand = 4096;
constexpr auto kStartWait = std::chrono::seconds(2);
constexpr char kQuit[] = "QUIT";

int ms_until(net::Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - net::Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1'000'000));
}

// The directory of the user's keepers: made 0700 when missing, and taken
// only when it is a directory of the user that no one else can enter.
std::string private_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = runtime && runtime[0] == '/' ? std::string(runtime) + "/artpull"
                                                 : "/tmp/artpull-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return "";
  return dir;
}

// The socket of a server identity, named by its hash so that no host name
// or login shows in the name.
std::string socket_path(const std::string& identity) {
  const std::string dir = private_dir();
  if (dir.empty()) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(identity.data(), identity.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned i = 0; i < 16 && i < len; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  std::string path = dir + "/" + name;
  return path.size() < sizeof(sockaddr_un{}.sun_path) ? path : "";
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un a = address_of(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the keeper's welcome line; false for anything else by the deadline.
bool welcomed(int fd, net::Clock::time_point deadline) {
  std::string line;
  while (line.size() <= sizeof kWelcome + 1) {
    char c = 0;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 1) {
      line += c;
      if (c == '\n') return line == std::string(kWelcome) + "\r\n";
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms_until(deadline)) <= 0) return false;
  }
  return false;
}

bool peer_is_me(int fd) {
  ucred who{};
  socklen_t len = sizeof who;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &len) == 0 && who.uid == ::geteuid();
}

// A name that a live keeper answers at is taken; one left by a dead keeper
// is cleared.
int bind_listener(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un a = address_of(path);
  auto bound = [&] { return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0; };
  if (bound()) return fd;
  if (errno == EADDRINUSE) {
    int probe = connect_to(path);
    if (probe < 0 && ::unlink(path.c_str()) == 0 && bound()) return fd;
    if (probe >= 0) ::close(probe);
  }
  ::close(fd);
  return -1;
}

// ---- the keeper process --------------------------------------------------------------

struct Keeper {
  net::Conn& server;
  int listener;
  Terms terms;
  std::string path;
  ino_t socket_inode = 0;
};

// Out of the terminal's process group, so that the driver's Ctrl-C stays
// with the driver; holding nothing of the work directory, nor any
// descriptor but its own two.
void detach(int keep_a, int keep_b, int keep_c) {
  ::setsid();
  if (::chdir("/") != 0) std::_Exit(0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(sig, &dfl, nullptr);
    sigaddset(&stops, sig);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  int kept[] = {keep_a, keep_b, keep_c};
  std::sort(std::begin(kept), std::end(kept));
  unsigned from = 0;
  for (int fd : kept) {
    if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(from, ~0U, 0);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
}

// Something from the server while no client asked is the server going
// away (or saying why it does); TLS records of its own are no such thing.
bool server_spoke(Keeper& k) {
  char buf[512];
  return net::read_some(k.server, buf, sizeof buf) != net::kWouldBlock;
}

// The next client of the user, or -1 when the idle time passed or the
// server spoke.
int await_client(Keeper& k) {
  const auto deadline = net::Clock::now() + k.terms.idle;
  for (;;) {
    if (net::has_buffered(k.server) && server_spoke(k)) return -1;
    pollfd p[2] = {{k.listener, POLLIN, 0}, {k.server.fd, POLLIN, 0}};
    int rc = ::poll(p, 2, ms_until(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return -1;
    if (p[1].revents && server_spoke(k)) return -1;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(k.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    const std::string welcome = std::string(kWelcome) + "\r\n";
    if (peer_is_me(fd) && ::send(fd, welcome.data(), welcome.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(welcome.size()))
      return fd;
    ::close(fd);
  }
}

enum class Ended { kDone, kBroken };

// The client's bytes go on by whole lines, so that its QUIT, which ends its
// turn and not the connection, is never sent; anything after it is a fault.
Ended take_commands(std::string& partial, std::string& up, bool& quit_seen) {
  for (;;) {
    std::size_t lf = partial.find('\n');
    if (lf == std::string::npos)
      return partial.size() > kMaxCommand ? Ended::kBroken : Ended::kDone;
    std::string_view line(partial.data(), lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (quit_seen) return Ended::kBroken;
    if (line == kQuit)
      quit_seen = true;
    else
      up.append(partial, 0, lf + 1);
    partial.erase(0, lf + 1);
  }
}

// One client's turn. Done only when it said QUIT with nothing owed either
// way; a client gone without it may have left answers on their way.
Ended relay(Keeper& k, int client) {
  std::string up, down, partial;
  bool quit_seen = false;
  auto deadline = net::Clock::now() + k.terms.quiet_server;
  char buf[64 * 1024];
  for (;;) {
    if (quit_seen) return up.empty() && down.empty() ? Ended::kDone : Ended::kBroken;
    bool moved = false;
    if (!down.empty()) {
      ssize_t n = ::send(client, down.data(), down.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return Ended::kBroken;
      if (n > 0) down.erase(0, static_cast<std::size_t>(n)), moved = true;
    }
    if (!up.empty()) {
      std::size_t n = net::write_some(k.server, up.data(), up.size());
      if (n > 0) up.erase(0, n), moved = true;
    }
    if (down.size() < kMaxBuffered) {
      long n = net::read_some(k.server, buf, sizeof buf);
      if (n == 0) return Ended::kBroken;
      if (n > 0) down.append(buf, static_cast<std::size_t>(n)), moved = true;
    }
    if (up.size() < kMaxBuffered) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Ended::kBroken;
      if (n > 0) {
        partial.append(buf, static_cast<std::size_t>(n));
        moved = true;
        if (take_commands(partial, up, quit_seen) == Ended::kBroken) return Ended::kBroken;
      }
    }
    if (moved) {
      deadline = net::Clock::now() + k.terms.quiet_server;
      continue;
    }
    if (net::has_buffered(k.server)) continue;
    pollfd p[2] = {
        {client,
         static_cast<short>((up.size() < kMaxBuffered ? POLLIN : 0) | (down.empty() ? 0 : POLLOUT)),
         0},
        {k.server.fd,
         static_cast<short>((down.size() < kMaxBuffered ? POLLIN : 0) |
                            (up.empty() && !k.server.read_wants_write ? 0 : POLLOUT)),
         0}};
    int rc = ::poll(p, 2, ms_until(deadline));
    if (rc == 0 || (rc < 0 && errno != EINTR)) return Ended::kBroken;
  }
}

// The socket goes with its keeper, unless a later keeper has taken the name.
void remove_socket(const Keeper& k) {
  struct stat st {};
  if (::lstat(k.path.c_str(), &st) == 0 && st.st_ino == k.socket_inode) ::unlink(k.path.c_str());
}

void serve(Keeper& k) {
  for (;;) {
    int client = await_client(k);
    if (client < 0) break;
    Ended e = relay(k, client);
    ::close(client);
    if (e == Ended::kBroken) return;
  }
  // Idle or told to go by the server: a good-bye it need not answer.
  const std::string quit = std::string(kQuit) + "\r\n";
  net::write_some(k.server, quit.data(), quit.size());
}

[[noreturn]] void run_keeper(Keeper& k, int ready) {
  detach(k.listener, k.server.fd, ready);
  struct stat st {};
  if (::listen(k.listener, 16) == 0 && ::lstat(k.path.c_str(), &st) == 0) {
    k.socket_inode = st.st_ino;
    char yes = 'k';
    if (::write(ready, &yes, 1) == 1) {
      ::close(ready);
      try {
        serve(k);
      } catch (const Fault&) {
      }
    }
  }
  remove_socket(k);
  // Nothing of the caller's process is finished here: its files and
  // buffers are its own.
  std::_Exit(0);
}

// The child says when it listens; one that does not in time is ended, and
// the connection stays the caller's.
bool started(pid_t child, int ready) {
  pollfd p{ready, POLLIN, 0};
  char c = 0;
  const bool ok =
      ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStartWait).count())) == 1 &&
      ::read(ready, &c, 1) == 1;
  if (!ok) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return ok;
}

}  // namespace

bool join(net::Conn& c, const std::string& identity, net::Clock::time_point deadline) {
  const std::string path = socket_path(identity);
  if (path.empty()) return false;
  int fd = connect_to(path);
  if (fd < 0) return false;
  if (!welcomed(fd, deadline)) {
    ::close(fd);
    return false;
  }
  c.fd = fd;
  return true;
}

bool hand_over(net::Conn& c, const std::string& identity, const Terms& terms) {
  const std::string path = socket_path(identity);
  if (path.empty()) return false;
  int listener = bind_listener(path);
  if (listener < 0) return false;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(listener);
    ::unlink(path.c_str());
    return false;
  }
  Keeper k{.server = c, .listener = listener, .terms = terms, .path = path};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    run_keeper(k, ready[1]);
  }
  ::close(ready[1]);
  ::close(listener);
  const bool ok = child > 0 && started(child, ready[0]);
  ::close(ready[0]);
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace artpull::keeper
