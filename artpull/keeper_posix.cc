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
#include <vector>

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

// A directory on the way to the keepers is sound when no other user can
// change what is in it: it is the user's or the system's, and others
// cannot write there, or only under the sticky bit (as /tmp), which keeps
// them from renaming or removing what is not theirs.
bool only_mine_or_systems(const struct stat& st) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// Opens `path`'s directories one by one from the root, each through the
// one before it, never following a link, and checks each as it is opened;
// the last one's descriptor, or -1 with `refused` set for the first that
// another user can change (or nothing set when the path is not there).
int open_checked_path(const std::string& path, std::string& refused) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return -1;
  const std::string resolved = real;
  std::free(real);
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string walked = "/";
  std::size_t pos = 1;
  for (;;) {
    struct stat st {};
    if (dir < 0 || ::fstat(dir, &st) != 0) break;
    if (!only_mine_or_systems(st)) {
      refused = walked + " can be changed by another user";
      break;
    }
    if (pos >= resolved.size()) return dir;
    std::size_t slash = resolved.find('/', pos);
    if (slash == std::string::npos) slash = resolved.size();
    const std::string name = resolved.substr(pos, slash - pos);
    pos = slash + 1;
    const int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
    walked += (walked == "/" ? "" : "/") + name;
  }
  if (dir >= 0) ::close(dir);
  return -1;
}

// The socket of a server identity in the checked directory, named by its
// hash so that no host name or login shows in the name.
std::string socket_name(const std::string& identity) {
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
  return name;
}

// The socket's address through the directory's descriptor: the kernel
// takes the directory that descriptor holds, whatever has been renamed or
// swapped since it was checked.
std::string socket_path(int dir, const std::string& name) {
  std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
  return path.size() < sizeof(sockaddr_un{}.sun_path) ? path : "";
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// Who listens is what counts, not where: a socket that another user
// serves is never trusted, wherever it was found.
bool peer_is_me(int fd) {
  ucred who{};
  socklen_t len = sizeof who;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &len) == 0 && who.uid == ::geteuid();
}

// A connection to the user's own listener at `path`, or -1.
int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un a = address_of(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || !peer_is_me(fd)) {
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

// A name that a live keeper of the user answers at is taken; one left by a
// dead keeper, or served by anyone else, is cleared.
int bind_listener(int dir, const std::string& name) {
  const std::string path = socket_path(dir, name);
  if (path.empty()) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un a = address_of(path);
  auto bound = [&] { return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0; };
  if (bound()) return fd;
  if (errno == EADDRINUSE) {
    int probe = connect_to(path);
    if (probe < 0 && ::unlinkat(dir, name.c_str(), 0) == 0 && bound()) return fd;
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
  int dir;  // the checked directory of the socket
  std::string name;
  ino_t socket_inode = 0;
};

// Out of the terminal's process group, so that the driver's Ctrl-C stays
// with the driver; holding nothing of the work directory (its lock
// included), nor any descriptor but its own.
void detach(std::vector<int> kept) {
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
  std::sort(kept.begin(), kept.end());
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
  if (::fstatat(k.dir, k.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_ino == k.socket_inode)
    ::unlinkat(k.dir, k.name.c_str(), 0);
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
  detach({k.listener, k.server.fd, ready, k.dir});
  struct stat st {};
  if (::listen(k.listener, 16) == 0 &&
      ::fstatat(k.dir, k.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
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

Place::~Place() {
  if (dir >= 0) ::close(dir);
}

// Under $XDG_RUNTIME_DIR, or else in /tmp under the user's number; made
// 0700 when missing, and taken only when it is a directory of the user that
// no one else can enter.
void find_place(Place& place) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const bool in_runtime = runtime && runtime[0] == '/';
  const std::string base = in_runtime ? runtime : "/tmp";
  const std::string leaf = in_runtime ? "artpull" : "artpull-" + std::to_string(::geteuid());
  int parent = open_checked_path(base, place.refused);
  if (parent < 0) return;
  if (::mkdirat(parent, leaf.c_str(), 0700) != 0 && errno != EEXIST) {
    ::close(parent);
    return;
  }
  int dir = ::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(parent);
  struct stat st {};
  if (dir >= 0 && ::fstat(dir, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
    place.dir = dir;
    return;
  }
  if (dir >= 0) ::close(dir);
  place.refused = (base == "/" ? "" : base) + "/" + leaf + " is no private directory of this user";
}

bool join(const Place& place, net::Conn& c, const std::string& identity,
          net::Clock::time_point deadline) {
  if (place.dir < 0) return false;
  const std::string path = socket_path(place.dir, socket_name(identity));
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

bool hand_over(const Place& place, net::Conn& c, const std::string& identity, const Terms& terms) {
  if (place.dir < 0) return false;
  const std::string name = socket_name(identity);
  if (name.empty()) return false;
  int listener = bind_listener(place.dir, name);
  if (listener < 0) return false;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(listener);
    ::unlinkat(place.dir, name.c_str(), 0);
    return false;
  }
  Keeper k{.server = c, .listener = listener, .terms = terms, .dir = place.dir, .name = name};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    run_keeper(k, ready[1]);
  }
  ::close(ready[1]);
  ::close(listener);
  const bool ok = child > 0 && started(child, ready[0]);
  ::close(ready[0]);
  if (!ok) ::unlinkat(place.dir, name.c_str(), 0);
  return ok;
}

}  // namespace artpull::keeper
