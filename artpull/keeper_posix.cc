// The keeper on POSIX: a forked child of the call that connected, listening
// on a socket in a private directory, relaying bytes between one client at
// a time and the server connection it inherited.
#include <fcntl.h>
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
#include <initializer_list>
#include <utility>

#include "artpull/fault.h"
#include "artpull/fd_posix.h"
#include "artpull/keeper.h"
#include "artpull/keeper_relay_posix.h"
#include "artpull/sha256.h"
#include "artpull/stop_posix.h"
#include "artpull/title.h"

namespace artpull::keeper {
namespace {

constexpr auto kStartWait = std::chrono::seconds(2);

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
// the last one, or none with `refused` set for the first that another user
// can change (or nothing set when the path is not there).
Fd open_checked_path(const std::string& path, std::string& refused) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return Fd();
  const std::string resolved = real;
  std::free(real);
  Fd dir{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  std::string walked = "/";
  std::size_t pos = 1;
  for (;;) {
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0) return Fd();
    if (!only_mine_or_systems(st)) {
      refused = walked + " can be changed by another user";
      return Fd();
    }
    if (pos >= resolved.size()) return dir;
    std::size_t slash = resolved.find('/', pos);
    if (slash == std::string::npos) slash = resolved.size();
    const std::string name = resolved.substr(pos, slash - pos);
    pos = slash + 1;
    dir = Fd{::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    walked += (walked == "/" ? "" : "/") + name;
  }
}

// The socket of a server identity in the checked directory, named by its
// hash so that no host name or login shows in the name. The hash is the
// project's own: a call that joins a keeper loads nothing of TLS.
std::string socket_name(const std::string& identity) {
  const Sha256Digest digest = sha256(identity);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (std::size_t i = 0; i < 16; ++i) {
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

// A connection to the user's own listener at `path`, or none.
Fd connect_to(const std::string& path) {
  Fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (!fd) return fd;
  sockaddr_un a = address_of(path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      !peer_is_me(fd.get()))
    return Fd();
  return fd;
}

// Reads the keeper's welcome line; false for anything else by the deadline.
// Never more than the welcome's length is taken, so nothing after it is.
bool welcomed(int fd, net::Clock::time_point deadline) {
  const std::string expected = std::string(kWelcome) + "\r\n";
  std::string line;
  while (line.size() < expected.size() && line.find('\n') == std::string::npos) {
    char buf[sizeof kWelcome + 1];
    const ssize_t n = ::recv(fd, buf, expected.size() - line.size(), 0);
    if (n > 0) {
      line.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, net::ms_until(deadline)) <= 0) return false;
  }
  return line == expected;
}

// A name that a live keeper of the user answers at is taken; one left by a
// dead keeper, or served by anyone else, is cleared.
Fd bind_listener(int dir, const std::string& name) {
  const std::string path = socket_path(dir, name);
  if (path.empty()) return Fd();
  Fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (!fd) return fd;
  sockaddr_un a = address_of(path);
  auto bound = [&] {
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  };
  if (bound()) return fd;
  if (errno != EADDRINUSE || connect_to(path)) return Fd();
  if (::unlinkat(dir, name.c_str(), 0) == 0 && bound()) return fd;
  return Fd();
}

struct Pipe {
  Fd read_end, write_end;
};

bool open_pipe(Pipe& p) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  p.read_end = Fd{ends[0]};
  p.write_end = Fd{ends[1]};
  return true;
}

// ---- the keeper process --------------------------------------------------------------

struct Keeper {
  net::Conn& server;
  Fd listener;
  Terms terms;
  int dir;  // the checked directory of the socket
  std::string name;
  std::string host;  // for its title
  ino_t socket_inode = 0;
};

// Closes every descriptor but `kept`, range by range between them.
void close_all_but(std::initializer_list<int> kept) {
  unsigned from = 0;
  for (;;) {
    unsigned next = ~0U;  // the lowest kept descriptor from `from` on
    for (int fd : kept)
      if (fd >= 0 && static_cast<unsigned>(fd) >= from)
        next = std::min(next, static_cast<unsigned>(fd));
    if (next == ~0U) {
      ::close_range(from, ~0U, 0);
      return;
    }
    if (next > from) ::close_range(from, next - 1, 0);
    from = next + 1;
  }
}

// The standard streams lead nowhere: the caller's error file and terminal
// are not the keeper's.
void silence_standard_streams() {
  Fd null{::open("/dev/null", O_RDWR | O_CLOEXEC)};
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null.get(), fd);
  if (null.get() <= 2) null.release();  // it is one of the three itself
}

// Out of the terminal's process group, so that the driver's Ctrl-C stays
// with the driver; ended by a stop signal as any process is; holding
// nothing of the work directory (its lock included), nor any descriptor but
// `kept`. False when the system refuses a step.
bool detach(std::initializer_list<int> kept) {
  if (::setsid() < 0 || ::chdir("/") != 0 || !give_stop_signals_back()) return false;
  close_all_but(kept);
  silence_standard_streams();
  return true;
}

// Listens, knowing its socket by the inode, so that it never removes the
// socket of a later keeper.
bool listening(Keeper& k) {
  struct stat st {};
  if (::listen(k.listener.get(), 16) != 0 ||
      ::fstatat(k.dir, k.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  k.socket_inode = st.st_ino;
  return true;
}

// Tells the call that the keeper listens, and lets go of the pipe.
bool say_ready(Fd ready) {
  const char yes = 'k';
  return ::write(ready.get(), &yes, 1) == 1;
}

// Something from the server while no client asked is the server going
// away (or saying why it does); TLS records of its own are no such thing.
bool server_spoke(Keeper& k) {
  char buf[512];
  return net::read_some(k.server, buf, sizeof buf) != net::kWouldBlock;
}

// A client is served only when it is the user's and took the welcome.
bool greeted(int client) {
  const std::string welcome = std::string(kWelcome) + "\r\n";
  return peer_is_me(client) && ::send(client, welcome.data(), welcome.size(), MSG_NOSIGNAL) ==
                                   static_cast<ssize_t>(welcome.size());
}

// The next client of the user, or none when the idle time passed or the
// server spoke.
Fd await_client(Keeper& k) {
  const auto deadline = net::Clock::now() + k.terms.idle;
  for (;;) {
    if (net::has_buffered(k.server) && server_spoke(k)) return Fd();
    pollfd p[2] = {{k.listener.get(), POLLIN, 0}, {k.server.fd, POLLIN, 0}};
    int rc = ::poll(p, 2, net::ms_until(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return Fd();
    if (p[1].revents && server_spoke(k)) return Fd();
    if (!(p[0].revents & POLLIN)) continue;
    Fd client{::accept4(k.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)};
    if (client && greeted(client.get())) return client;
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
    const Fd client = await_client(k);
    if (!client) break;
    if (relay(k.server, client.get(), k.terms.quiet_server) == Ended::kBroken) return;
  }
  // Idle or told to go by the server: a good-bye it need not answer.
  const std::string quit = std::string(kQuit) + "\r\n";
  net::write_some(k.server, quit.data(), quit.size());
}

// Nothing of the caller's process is finished here, whatever happens: its
// files, buffers and descriptors are its own, so the child never returns.
[[noreturn]] void run_keeper(Keeper& k, Fd ready) {
  try {
    if (detach({k.listener.get(), k.server.fd, ready.get(), k.dir}) && listening(k)) {
      show_title({.line = "artpull: keeping " + k.host, .name = "artpull: keeper"});
      if (say_ready(std::move(ready))) serve(k);
    }
  } catch (...) {
  }
  remove_socket(k);
  std::_Exit(0);
}

// The child says when it listens; one that does not in time is ended, and
// the connection stays the caller's.
bool started(pid_t child, int ready) {
  pollfd p{ready, POLLIN, 0};
  char c = 0;
  const bool ok = ::poll(&p, 1, net::ms_until(net::Clock::now() + kStartWait)) == 1 &&
                  ::read(ready, &c, 1) == 1;
  if (!ok) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return ok;
}

}  // namespace

Place::~Place() {
  const Fd owned{dir};  // closed as every other descriptor here
}

// Under $XDG_RUNTIME_DIR, or else in /tmp under the user's number; made
// 0700 when missing, and taken only when it is a directory of the user that
// no one else can enter.
void find_place(Place& place) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const bool in_runtime = runtime && runtime[0] == '/';
  const std::string base = in_runtime ? runtime : "/tmp";
  const std::string leaf = in_runtime ? "artpull" : "artpull-" + std::to_string(::geteuid());
  const Fd parent = open_checked_path(base, place.refused);
  if (!parent) return;
  if (::mkdirat(parent.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) return;
  Fd dir{::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  struct stat st {};
  if (dir && ::fstat(dir.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
    place.dir = dir.release();
    return;
  }
  place.refused = (base == "/" ? "" : base) + "/" + leaf + " is no private directory of this user";
}

bool join(const Place& place, net::Conn& c, const std::string& identity,
          net::Clock::time_point deadline) {
  if (place.dir < 0) return false;
  const std::string path = socket_path(place.dir, socket_name(identity));
  if (path.empty()) return false;
  Fd fd = connect_to(path);
  if (!fd || !welcomed(fd.get(), deadline)) return false;
  c.fd = fd.release();
  return true;
}

bool hand_over(const Place& place, net::Conn& c, const std::string& identity,
               const std::string& host, const Terms& terms) {
  if (place.dir < 0) return false;
  const std::string name = socket_name(identity);
  Keeper k{.server = c,
           .listener = bind_listener(place.dir, name),
           .terms = terms,
           .dir = place.dir,
           .name = name,
           .host = host};
  if (!k.listener) return false;
  Pipe ready;
  if (!open_pipe(ready)) {
    ::unlinkat(place.dir, name.c_str(), 0);
    return false;
  }
  // The child may run C++ and OpenSSL code though the look-up may have left
  // glibc's resolver thread behind: with a connection made, that thread is
  // past its look-up and never runs OpenSSL, the C++ runtime or the loader,
  // and the locks it may still take (malloc's, its own queue's) glibc's fork
  // takes and resets or the child never takes.
  const pid_t child = ::fork();
  if (child == 0) run_keeper(k, std::move(ready.write_end));
  // Only the child's end left open, so that a child that dies unready is
  // seen at once.
  ready.write_end.reset();
  k.listener.reset();
  const bool ok = child > 0 && started(child, ready.read_end.get());
  if (!ok) ::unlinkat(place.dir, name.c_str(), 0);
  return ok;
}

}  // namespace artpull::keeper
