// The network layer with a peer that counts as another machine on demand,
// so that a test server on loopback can stand for a remote one: the real
// layer, its loopback test renamed, behind a wrapper.
#define peer_is_loopback real_peer_is_loopback
#include "artpull/net_posix.cc"
#undef peer_is_loopback

#include "artpull/tests/net_faulty.h"

namespace artpull::net {

bool g_peer_is_remote = false;

bool peer_is_loopback(const Conn& c) {
  return !g_peer_is_remote && real_peer_is_loopback(c);
}

}  // namespace artpull::net
