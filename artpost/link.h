// artpost's side of the connection: artpull's session (TCP, TLS or
// STARTTLS, the greeting, the capabilities, the login from the netrc),
// set up for posting and asked one command at a time.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "artpost/outcome.h"
#include "artpull/net.h"
#include "artpull/parse.h"

namespace artpost {

// POST or IHAVE: IHAVE when asked (ARTPOST_IHAVE=1) or when the server is a
// transit server that cannot become a reader; POST otherwise, after MODE
// READER on a transit server that can.
enum class IhaveUse { kAuto, kAlways, kNever };

// Every call that fails throws artpull's Fault; a SetUpFault where the
// next run would fail the same way.
class Link {
 public:
  // Notices (STARTTLS refused under ARTPULL_TLS=try) go to `err`, after
  // `speaker`.
  Link(const artpull::net::Endpoint& where, const artpull::Settings& settings, std::FILE* err,
       std::string speaker);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects and readies the session; the command to post with.
  Command open(IhaveUse ihave);
  // Sends one command line and reads its answer.
  std::string ask(const std::string& command);
  // After an answer to POST that may mean that the server is in transit
  // mode, MODE READER, once; true when it went.
  bool became_reader(const std::string& reply);
  // Logs in with the netrc's entry for the server (after a 480).
  void log_in();
  // Sends `wire` (a whole data block, terminator included) and reads the
  // answer; kill_point::kSending is reached halfway.
  std::string send_block(const std::string& wire);
  // QUIT, without waiting for the answer.
  void quit();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace artpost
