// The seam of net_faulty.cc.
#pragma once

namespace artpull::net {

// True: the server, wherever it is, counts as another machine.
extern bool g_peer_is_remote;

}  // namespace artpull::net
