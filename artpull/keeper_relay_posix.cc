// The relay of the POSIX keeper: a client's commands go up to the server by
// whole lines, the server's bytes come down as they come, each way buffered
// up to a bound and moved without blocking.
#include "artpull/keeper_relay_posix.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace artpull::keeper {
namespace {

constexpr std::size_t kMaxBuffered = 256 * 1024;
constexpr std::size_t kMaxCommand = 4096;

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

// One client's turn: what goes up to the server, what comes down to the
// client, and the client's line that is not whole yet.
struct Turn {
  net::Conn& server;
  int client;
  std::string up{}, down{}, partial{};
  bool quit_seen = false;
};

enum class Moved { kNothing, kSome, kBroken };

Moved moved_if(bool some) {
  return some ? Moved::kSome : Moved::kNothing;
}

Moved send_to_client(Turn& t) {
  if (t.down.empty()) return Moved::kNothing;
  const ssize_t n = ::send(t.client, t.down.data(), t.down.size(), MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN && errno != EINTR) return Moved::kBroken;
  if (n > 0) t.down.erase(0, static_cast<std::size_t>(n));
  return moved_if(n > 0);
}

Moved send_to_server(Turn& t) {
  if (t.up.empty()) return Moved::kNothing;
  const std::size_t n = net::write_some(t.server, t.up.data(), t.up.size());
  t.up.erase(0, n);
  return moved_if(n > 0);
}

// A TLS read gives one record: the records already read ahead go down
// together, so that the client takes them in one read, not one each. What
// came before the end still goes down before the end is seen again.
Moved read_from_server(Turn& t) {
  if (t.down.size() >= kMaxBuffered) return Moved::kNothing;
  char buf[64 * 1024];
  std::size_t got = 0;
  do {
    const long n = net::read_some(t.server, buf + got, sizeof buf - got);
    if (n == 0 && got == 0) return Moved::kBroken;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  } while (got < sizeof buf && net::has_buffered(t.server));
  t.down.append(buf, got);
  return moved_if(got > 0);
}

Moved read_from_client(Turn& t) {
  if (t.up.size() >= kMaxBuffered) return Moved::kNothing;
  char buf[64 * 1024];
  const ssize_t n = ::recv(t.client, buf, sizeof buf, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Moved::kBroken;
  if (n < 0) return Moved::kNothing;
  t.partial.append(buf, static_cast<std::size_t>(n));
  if (take_commands(t.partial, t.up, t.quit_seen) == Ended::kBroken) return Moved::kBroken;
  return Moved::kSome;
}

// Each way once, as far as each can go without waiting.
Moved move_bytes(Turn& t) {
  bool some = false;
  for (Moved (*step)(Turn&) :
       {send_to_client, send_to_server, read_from_server, read_from_client}) {
    const Moved m = step(t);
    if (m == Moved::kBroken) return m;
    some = some || m == Moved::kSome;
  }
  return moved_if(some);
}

struct Interest {
  bool read, write;
};

short events_of(Interest i) {
  return static_cast<short>((i.read ? POLLIN : 0) | (i.write ? POLLOUT : 0));
}

// Until either side can take or give what the turn waits for; false when
// the deadline passed or the wait failed.
bool wait_for_either(const Turn& t, net::Clock::time_point deadline) {
  pollfd p[2] = {
      {t.client, events_of({.read = t.up.size() < kMaxBuffered, .write = !t.down.empty()}), 0},
      {t.server.fd,
       events_of({.read = t.down.size() < kMaxBuffered,
                  .write = !t.up.empty() || t.server.read_wants_write}),
       0}};
  const int rc = ::poll(p, 2, net::ms_until(deadline));
  return rc > 0 || (rc < 0 && errno == EINTR);
}

}  // namespace

Ended relay(net::Conn& server, int client, std::chrono::milliseconds quiet_server) {
  Turn t{.server = server, .client = client};
  auto deadline = net::Clock::now() + quiet_server;
  for (;;) {
    if (t.quit_seen) return t.up.empty() && t.down.empty() ? Ended::kDone : Ended::kBroken;
    const Moved moved = move_bytes(t);
    if (moved == Moved::kBroken) return Ended::kBroken;
    if (moved == Moved::kSome) {
      deadline = net::Clock::now() + quiet_server;
      continue;
    }
    if (net::has_buffered(server)) continue;
    if (!wait_for_either(t, deadline)) return Ended::kBroken;
  }
}

}  // namespace artpull::keeper
