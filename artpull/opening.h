// Opening a session: the connection, TLS (at once for nntps, or STARTTLS
// on a plain connection), the greeting, and the reader mode a transit
// server needs; what is learnt of the server on the way is kept for later.
#pragma once

#include <cstdio>
#include <string>

#include "artpull/parse.h"
#include "artpull/session.h"

namespace artpull {

// Who makes the connection, and where notices about it go.
struct Dial {
  const Settings& settings;
  const net::Endpoint& where;
  std::FILE* err;
  std::string speaker;  // what a notice starts with: "artpull: SERVER GROUP"
};

// What a session knows of its server beyond the wire.
struct ServerFacts {
  Capabilities caps;
  // The capabilities are still to be asked: they go out with the first
  // command that needs an answer instead of costing a round trip of their own.
  bool caps_due = true;
  bool reader_mode_asked = false;
  std::string greeting;
};

// Up to the point where the first command may go out. Throws a Fault when
// the server cannot be reached, refuses service, or TLS is required and not
// to be had.
void open_session(Session& s, const Dial& dial, ServerFacts& server);

// A server in transit mode refuses GROUP until MODE READER (RFC 3977 3.4.2,
// 5.3): 401 MODE-READER, or a command it does not know or serve.
bool asks_for_reader_mode(int code);
void enter_reader_mode(Session& s, const Dial& dial, ServerFacts& server);

}  // namespace artpull
