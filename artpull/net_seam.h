// A seam of the network layer's test build: with ARTPULL_NET_SEAM defined, a
// server on loopback can count as another machine, so that the tests of what
// goes to another machine never reach out of this one. Without it, nothing
// of the seam is left in the program.
#pragma once

namespace artpull::net {

#ifdef ARTPULL_NET_SEAM
// True: the server, wherever it is, counts as another machine.
extern bool g_peer_is_remote;
#else
inline constexpr bool g_peer_is_remote = false;
#endif

}  // namespace artpull::net
