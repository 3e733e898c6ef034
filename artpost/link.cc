/*
 * Runs one artpull session for posting. open comes first: it connects, picks POST or IHAVE from
 * the server's capabilities and may switch to reader mode. ask and send_block then carry each
 * article, with became_reader and log_in called between them when an answer demands it. All of
 * them share the session and the server facts held in State.
 */
#include "artpost/link.h"

#include "artpost/kill_point.h"
#include "artpull/login.h"
#include "artpull/opening.h"
#include "artpull/session.h"

namespace artpost {

using artpull::Session;

struct Link::State {
  State(const artpull::net::Endpoint& w, const artpull::Settings& st, std::FILE* e, std::string sp)
      : where(w), settings(st), err(e), speaker(std::move(sp)) {}
  // This and `settings` are references to the caller's objects, which must outlive the Link.
  const artpull::net::Endpoint& where;
  const artpull::Settings& settings;
  std::FILE* err;
  std::string speaker;
  Session session;
  artpull::ServerFacts server;

  artpull::Dial dial() const {
    return {.settings = settings, .where = where, .err = err, .speaker = speaker};
  }
};

namespace {

// A transit server that cannot become a reader takes articles by IHAVE only.
bool only_ihave(const artpull::Capabilities& caps) {
  // Unknown capabilities count as no, so kAuto then falls back to POST.
  return caps.known && caps.ihave && !caps.reader && !caps.mode_reader;
}

bool says_transit(const artpull::Capabilities& caps) {
  return caps.known && caps.mode_reader && !caps.reader;
}

}  // namespace

Link::Link(const artpull::net::Endpoint& where, const artpull::Settings& settings, std::FILE* err,
           std::string speaker)
    : s_(std::make_unique<State>(where, settings, err, std::move(speaker))) {}

// Defined here because unique_ptr needs the complete State to delete it.
Link::~Link() = default;

// The opening is the fetcher's; what posting adds is the choice of command,
// which needs the capabilities that the opening may have left to be asked.
Command Link::open(IhaveUse ihave) {
  Session& s = s_->session;
  artpull::open_session(s, s_->dial(), s_->server);
  if (s_->server.caps_due) {
    s_->server.caps = artpull::ask_capabilities(s);
    s_->server.caps_due = false;
  }
  const artpull::Capabilities& caps = s_->server.caps;
  if (ihave == IhaveUse::kAlways || (ihave == IhaveUse::kAuto && only_ihave(caps)))
    return Command::kIhave;
  // Reached only when posting with POST, and skipped when the opening has already asked for reader
  // mode.
  if (says_transit(caps) && !s_->server.reader_mode_asked)
    artpull::enter_reader_mode(s, s_->dial(), s_->server);
  return Command::kPost;
}

std::string Link::ask(const std::string& command) {
  Session& s = s_->session;
  s.queue(command);
  // "IHAVE <a@b>" gives " (after IHAVE)"; "POST" has no blank, so find returns npos and the whole
  // word is kept.
  s.doing = " (after " + command.substr(0, command.find(' ')) + ")";
  return s.read_reply();
}

bool Link::became_reader(const std::string& reply) {
  if (s_->server.reader_mode_asked || !artpull::asks_for_reader_mode(artpull::code_of(reply)))
    return false;
  artpull::enter_reader_mode(s_->session, s_->dial(), s_->server);
  return true;
}

void Link::log_in() {
  artpull::authenticate(s_->session, s_->settings, s_->where.host);
}

std::string Link::send_block(const std::string& wire) {
  Session& s = s_->session;
  s.doing = " (sending the article)";
  const std::size_t half = wire.size() / 2;
  s.queue_bytes(std::string_view(wire).substr(0, half));
  // Flushed before the kill point, so that the first half has left the queue when a test ends the
  // process there.
  s.flush();
  kill_point::reached(kill_point::Point::kSending);
  s.queue_bytes(std::string_view(wire).substr(half));
  s.doing = " (waiting for the answer to the article)";
  return s.read_reply();
}

void Link::quit() {
  artpull::quit(s_->session);
}

}  // namespace artpost
