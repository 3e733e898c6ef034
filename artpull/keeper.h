// A connection keeper, as ssh's connection sharing has it: a call that
// connected on its own leaves its idle, authenticated server connection to
// a small background process, and the next calls for the same server speak
// NNTP through it over a Unix-domain socket that only the user can reach,
// without handshake, greeting, TLS or login. The keeper relays one client at
// a time; a client says it is done with QUIT, which the keeper keeps from
// the server. It ends when idle too long, when the server closes, or at any
// error, so a client that finds none connects directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "artpull/net.h"

namespace artpull::keeper {

// The text a keeper sends a client it accepts, in place of a greeting.
inline constexpr char kWelcome[] = "200 kept connection";

// Where the user's keepers live, found and checked once per call: a
// directory that only the user can change, on a path that no other user
// can change. It is held open, and every later step reaches that very
// directory through it, never by looking its name up again.
struct Place {
  int dir = -1;  // -1: no keeper for this call
  // Why keeping is refused, in words, when the place is open to another
  // user (empty when it is sound, or simply cannot be had).
  std::string refused;
  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place();
};

// Finds the place of the user's keepers (on Windows: the system's pipe
// namespace, usable when the user's SID is known).
void find_place(Place& place);

// Connects `c` (empty) to the live keeper for `identity` in `place` and
// takes its welcome; false, `c` left empty, when there is none that is the
// user's own and answers by the deadline.
bool join(const Place& place, net::Conn& c, const std::string& identity,
          net::Clock::time_point deadline);

struct Terms {
  std::chrono::seconds idle{};               // between clients
  std::chrono::milliseconds quiet_server{};  // a client's command unanswered
};

// POSIX: leaves the connection `c`, which owes no answers, to a new keeper for
// `identity`; true once the keeper listens, and `c` must then be closed
// without a word to the server. False when no keeper could start or one
// already serves the identity; `c` is then the caller's as before. The
// process list shows the keeper as "artpull: keeping HOST" (`host`).
bool hand_over(const Place& place, net::Conn& c, const std::string& identity,
               const std::string& host, const Terms& terms);

#ifdef _WIN32
// A Schannel context cannot follow its socket into another process, so on
// Windows the keeper is a hidden run of this very program that makes a
// connection of its own with the call's settings, off the call's path.
inline constexpr char kKeeperSwitch[] = "--keeper";

// A setting of the call by its name, as the call took it.
struct Setting {
  const char* name;
  std::string value;
};

// Starts that keeper for the call's SERVER argument `server`, unless one
// already serves `identity`; the call's own connection stays the caller's.
// The keeper reads the `settled` settings as the call took them, not as
// they were given. Waits until it is ready or has ended, at most
// `wait_up_to`.
void start_keeper(const Place& place, const std::string& identity, const std::string& server,
                  const std::vector<Setting>& settled, std::chrono::milliseconds wait_up_to);

// In the keeper: the pipe of `identity`, when this keeper is the first to
// take its name.
struct Listener {
  void* pipe = nullptr;
  std::string identity;
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();
};
bool listen_first(const Place& place, const std::string& identity, Listener& l);

// Tells the call that started the keeper, through the event it passed
// (`event`), that the keeper listens with its connection made.
void say_ready(std::uintptr_t event);
// The event as the command line gives it; 0 for anything else.
std::uintptr_t event_of(const std::string& text);

// Serves the user's calls through `server` one at a time, until idle for
// `terms.idle`, the server speaks unasked, or anything fails.
void serve(Listener& l, net::Conn& server, const Terms& terms);
#endif

}  // namespace artpull::keeper
