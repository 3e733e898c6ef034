// One client's turn at the server connection of the POSIX keeper; only
// keeper_posix.cc includes this.
#pragma once

#include <chrono>

#include "artpull/net.h"

namespace artpull::keeper {

inline constexpr char kQuit[] = "QUIT";

enum class Ended { kDone, kBroken };

// Relays between `client` and `server` until the client's QUIT, which is
// never sent. Done only when it said QUIT with nothing owed either way; a
// client gone without it may have left answers on their way. Broken too when
// nothing moves for `quiet_server`, and at any error of either side.
Ended relay(net::Conn& server, int client, std::chrono::milliseconds quiet_server);

}  // namespace artpull::keeper
