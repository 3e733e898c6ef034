// The steps of an opening, each a round trip at most, and never more of
// them than the server's own words ask for.
#include "artpull/opening.h"

#include "artpull/files.h"
#include "artpull/login.h"
#include "artpull/stop.h"
#include "common/text_rules.h"

namespace artpull {
namespace {

constexpr std::size_t kMaxCaFile = 4 << 20;

std::string extra_ca(const Settings& settings) {
  if (settings.ca_file.empty()) return "";
  std::string pem;
  if (int e = files::read_file(settings.ca_file, kMaxCaFile, pem))
    set_up_fault("cannot read the CA file " + settings.ca_file + ": " + files::describe(e));
  return pem;
}

void secure(Session& s, const Dial& dial) {
  const std::string pem = extra_ca(dial.settings);
  try {
    net::start_tls(s.conn, dial.where.host, pem, net::Clock::now() + s.timeout);
  } catch (const Fault& f) {
    if (stop_requested()) throw;
    set_up_fault(f.what);
  }
  s.tls = true;
}

// RFC 4642: after 382 the next bytes are the TLS handshake, and what the
// server said before it counts no more.
void start_tls_on_plain(Session& s, const Dial& dial, ServerFacts& server) {
  s.queue("STARTTLS");
  s.doing = " (after STARTTLS)";
  std::string reply = s.read_reply();
  if (code_of(reply) != 382) {
    // Servers list STARTTLS that have no certificate to use (580); "try"
    // then goes on as over a server without TLS, and says so: the answer
    // may as well come from someone on the way who wants the session in
    // the clear.
    const std::string answer = text::shown_safely(reply);
    if (dial.settings.tls == TlsUse::kRequire)
      set_up_fault("the server refuses TLS (" + answer + "), and ARTPULL_TLS=require");
    std::fprintf(dial.err,
                 "%s: STARTTLS answered \"%s\", not 382; the session goes on "
                 "without TLS (ARTPULL_TLS=try)\n",
                 dial.speaker.c_str(), answer.c_str());
    return;
  }
  if (!s.read_all_received()) fault("the server sent more after its answer to STARTTLS");
  secure(s, dial);
  server.caps = {};
  server.caps_due = true;
}

// A server that lists MODE-READER and not READER is a transit server that
// becomes a reader when asked.
bool says_transit(const Capabilities& caps) {
  return caps.known && caps.mode_reader && !caps.reader;
}

}  // namespace

// Only what must be known before the first command may go out waits for
// its answer. The greeting, always (RFC 3977 5.1). On a plain connection
// that may turn to TLS, the capabilities, so that nothing is sent in the
// clear to a server that offers TLS; STARTTLS itself and the handshake are
// never pipelined (RFC 4642).
void open_session(Session& s, const Dial& dial, ServerFacts& server) {
  s.timeout = dial.settings.timeout;
  const net::Clock::time_point connect_by = net::Clock::now() + dial.settings.connect_timeout;
  try {
    net::open(s.conn, dial.where, connect_by);
  } catch (Fault& f) {
    // Named only when it ran out: a refused connection is no matter of time.
    if (net::Clock::now() >= connect_by)
      f.what += " (ARTPULL_CONNECT_TIMEOUT " +
                std::to_string(dial.settings.connect_timeout.count()) + " ms)";
    throw;
  }
  if (dial.where.tls) secure(s, dial);
  s.doing = " (greeting)";
  std::string greeting = s.read_reply();
  server.greeting = greeting;
  int code = code_of(greeting);
  if (code != 200 && code != 201)
    fault("the server refuses service: " + text::shown_safely(greeting));
  if (s.tls || dial.settings.tls == TlsUse::kOff) return;
  server.caps = ask_capabilities(s);
  server.caps_due = false;
  if (server.caps.starttls) start_tls_on_plain(s, dial, server);
  if (!s.tls && dial.settings.tls == TlsUse::kRequire)
    set_up_fault("the server offers no TLS, and ARTPULL_TLS=require");
  if (!server.caps_due && says_transit(server.caps)) enter_reader_mode(s, dial, server);
}

bool asks_for_reader_mode(int code) {
  return code == 401 || code == 500 || code == 502;
}

// MODE READER is its own round trip (RFC 3977 5.3: never pipelined), asked
// only of a server that says it is not a reader yet.
void enter_reader_mode(Session& s, const Dial& dial, ServerFacts& server) {
  server.reader_mode_asked = true;
  s.queue("MODE READER");
  s.doing = " (after MODE READER)";
  std::string reply = s.read_reply();
  int code = code_of(reply);
  if (code == 480) {
    authenticate(s, dial.settings, dial.where.host);
  } else if (code != 200 && code != 201 && code != 500 && code != 501) {
    // A server that does not know the command says so again at GROUP.
    unexpected("MODE READER", reply);
  }
  // The capabilities change with the mode and with the login.
  server.caps_due = server.caps.known;
}

}  // namespace artpull
