// The wire side of a session: what goes out, what comes back, and the
// words of a failure on the way.
#include "artpull/session.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "artpull/parse.h"
#include "common/text_rules.h"

namespace artpull {
namespace {

// Bounds the whole list, since the limit on each line alone would let `listed` grow with lines
// that never end.
constexpr std::size_t kMaxCapabilities = 64 * 1024;

std::string upper_word(std::string_view line) {
  std::string w(line.substr(0, line.find(' ')));
  for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return w;
}

}  // namespace

// A number set by article() wins until words are assigned again. The words are returned as they
// are, so they bring their own leading space.
std::string Doing::text() const {
  if (!number_) return words_;
  const std::string n = std::to_string(*number_);
  return article_ == Article::kWaitingFor ? " (waiting for article " + n + ")"
                                          : " in the middle of article " + n;
}

void Session::queue(std::string_view command) {
  out_ += command;
  out_ += "\r\n";
}

void Session::queue_bytes(std::string_view bytes) {
  out_ += bytes;
}

// Writes on from out_sent_ until the socket takes nothing: with 10 bytes queued and 4 taken, the
// next call starts at offset 4. The buffer is cleared only once all of it has gone, so
// out_.empty() tells fill() and flush() that nothing is left to send.
bool Session::send_pending() {
  bool moved = false;
  while (out_sent_ < out_.size()) {
    std::size_t n = net::write_some(conn, out_.data() + out_sent_, out_.size() - out_sent_);
    if (n == 0) break;
    out_sent_ += n;
    moved = true;
  }
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
  }
  return moved;
}

void Session::flush() {
  // Set once: progress does not extend this deadline, unlike the one in fill().
  const auto deadline = net::Clock::now() + timeout;
  while (!out_.empty()) {
    if (send_pending()) continue;
    if (net::wait(conn, {.read = false, .write = true}, deadline) != net::Wait::kReady) return;
  }
}

// Refills the empty receive buffer, sending queued commands meanwhile. The
// time-out counts from the last sign of life from either direction.
void Session::fill() {
  // Drops whatever the buffer held, so callers come here only when in_pos_ has reached in_len_.
  in_pos_ = in_len_ = 0;
  auto deadline = net::Clock::now() + timeout;
  for (;;) {
    // Sending comes before reading on each turn, because the answer awaited may belong to a
    // command still in out_.
    if (send_pending()) deadline = net::Clock::now() + timeout;
    long n = 0;
    try {
      n = net::read_some(conn, in_.get(), kReadBuffer);
    } catch (Fault& f) {
      f.what += doing.text();
      throw;
    }
    if (n > 0) {
      in_len_ = static_cast<std::size_t>(n);
      return;
    }
    if (n == 0) fault("the server closed the connection" + doing.text());
    // A TLS read may need the socket writable before it can go on.
    const net::Interest interest{.read = !conn.read_wants_write,
                                 .write = conn.read_wants_write || !out_.empty()};
    net::Wait w = net::wait(conn, interest, deadline);
    if (w == net::Wait::kInterrupted) fault("interrupted" + doing.text());
    if (w == net::Wait::kTimedOut)
      fault("no answer from the server for " + std::to_string(timeout.count()) + " ms" +
            doing.text());
  }
}

std::string Session::read_reply() {
  std::string line;
  for (;;) {
    if (in_pos_ == in_len_) fill();
    const char* start = in_.get() + in_pos_;
    const char* end = in_.get() + in_len_;
    const char* lf = std::find(start, end, '\n');
    // Without a LF in the buffer `lf` equals `end`: the rest is kept in `line` and the loop
    // refills, so a reply may span several reads.
    line.append(start, lf);
    in_pos_ += static_cast<std::size_t>(lf - start);
    if (line.size() > kMaxReplyLine) fault("the server sent an overlong reply line" + doing.text());
    if (lf != end) {
      ++in_pos_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
}

bool Session::owes_nothing() const {
  return in_pos_ == in_len_ && out_.empty() && !net::has_buffered(conn);
}

int code_of(const std::string& reply) {
  // "200" and "200 ready" pass, while "20", "2000" and "200-ready" give -1.
  if (reply.size() < 3 || (reply.size() > 3 && reply[3] != ' ')) return -1;
  int code = 0;
  auto [end, ec] = std::from_chars(reply.data(), reply.data() + 3, code);
  return ec == std::errc() && end == reply.data() + 3 ? code : -1;
}

std::optional<std::uint64_t> article_number(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  // For an unsigned type from_chars takes no sign or leading space and reports overflow; the check
  // on `stop` refuses trailing text, as in "12x".
  auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || stop != text.data() + text.size() || v > kMaxArticleNumber)
    return std::nullopt;
  return v;
}

// Counts from 0 past the code: for "211 5 10 14 misc" index 0 gives 5 and index 2 gives 14, while
// index 3 is empty because "misc" is not a number. A run of spaces separates like a single one.
std::optional<std::uint64_t> field(const std::string& reply, int index) {
  std::size_t pos = 3;
  for (int i = 0;; ++i) {
    while (pos < reply.size() && reply[pos] == ' ') ++pos;
    std::size_t end = reply.find(' ', pos);
    if (end == std::string::npos) end = reply.size();
    if (pos == end) return std::nullopt;
    if (i == index) return article_number(std::string_view(reply).substr(pos, end - pos));
    pos = end;
  }
}

void unexpected(const std::string& command, const std::string& reply) {
  fault("unexpected answer to " + command + ": " + text::shown_safely(reply));
}

Capabilities read_capabilities(Session& s) {
  s.doing = " (after CAPABILITIES)";
  Capabilities caps;
  // Any other code returns at once without reading a block, since only 101 brings one.
  if (code_of(s.read_reply()) != 101) return caps;
  caps.known = true;
  std::size_t total = 0;
  s.read_block_lines(kMaxReplyLine, [&](std::string_view line) {
    total += line.size() + 1;
    if (total > kMaxCapabilities) fault("the server's capability list is overlong");
    caps.listed.emplace_back(line);
    // Only the first word is compared, so "AUTHINFO USER" sets authinfo whatever follows it.
    const std::string w = upper_word(line);
    if (w == "READER") caps.reader = true;
    if (w == "MODE-READER") caps.mode_reader = true;
    if (w == "STARTTLS") caps.starttls = true;
    if (w == "OVER") caps.over = true;
    if (w == "AUTHINFO") caps.authinfo = true;
    if (w == "IHAVE") caps.ihave = true;
  });
  return caps;
}

Capabilities ask_capabilities(Session& s) {
  s.queue("CAPABILITIES");
  return read_capabilities(s);
}

void quit(Session& s) {
  s.queue("QUIT");
  // A Fault while sending is dropped, so a connection already gone does not turn a finished run
  // into a failure.
  try {
    s.flush();
  } catch (const Fault&) {
  }
}

}  // namespace artpull
