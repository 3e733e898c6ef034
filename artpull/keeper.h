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
#include <string>

#include "artpull/net.h"

namespace artpull::keeper {

// The text a keeper sends a client it accepts, in place of a greeting.
inline constexpr char kWelcome[] = "200 kept connection";

// Connects `c` (empty) to the live keeper for `identity` and takes its
// welcome; false, `c` left empty, when there is none that answers by the
// deadline (on Windows: never a keeper).
bool join(net::Conn& c, const std::string& identity, net::Clock::time_point deadline);

struct Terms {
  std::chrono::seconds idle{};               // between clients
  std::chrono::milliseconds quiet_server{};  // a client's command unanswered
};

// Leaves the connection `c`, which owes no answers, to a new keeper for
// `identity`; true once the keeper listens, and `c` must then be closed
// without a word to the server. False when no keeper could start or one
// already serves the identity; `c` is then the caller's as before.
bool hand_over(net::Conn& c, const std::string& identity, const Terms& terms);

}  // namespace artpull::keeper
