// One connection to a news server as the flow sees it: commands queued and
// sent while answers are read, replies and data blocks read from one buffer,
// every wait bounded by the session's time-out. A failure throws a Fault
// whose words end with what the flow was waiting for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artpull/fault.h"
#include "artpull/net.h"
#include "artpull/unstuff.h"

namespace artpull {

inline constexpr std::size_t kMaxReplyLine = 4096;

// What the flow waits for, for messages: words of its own, or an article
// that is waited for or being read, put into words only when a message
// needs them, since that changes with every article.
class Doing {
 public:
  enum class Article { kWaitingFor, kReading };
  Doing& operator=(std::string words) {
    words_ = std::move(words);
    number_.reset();
    return *this;
  }
  void article(Article what, std::uint64_t number) {
    article_ = what;
    number_ = number;
  }
  std::string text() const;

 private:
  std::string words_;
  Article article_ = Article::kWaitingFor;
  std::optional<std::uint64_t> number_;
};

class Session {
 public:
  net::Conn conn;
  std::chrono::milliseconds timeout{};
  Doing doing;
  bool authenticated = false;
  bool tls = false;
  bool kept = false;  // through a keeper, which holds the server connection

  void queue(std::string_view command);
  // Bytes already in their wire form, a data block with its line ends and
  // its terminating line, queued as they are.
  void queue_bytes(std::string_view bytes);
  // Sends what the socket takes now; true when something went out.
  bool send_pending();
  // Sends what is queued without waiting for any answer; a socket that
  // takes nothing until the deadline is left as it is.
  void flush();
  std::string read_reply();
  // Streams a data block through `sink(data, n)` until its terminator.
  template <typename Sink>
  void read_block(Sink&& sink);
  // The lines of a data block, each without its LF; `line(text)` for each.
  template <typename Line>
  void read_block_lines(std::size_t max_line, Line&& line);
  // Nothing of the server's has been read past the last reply.
  bool read_all_received() const { return in_pos_ == in_len_; }
  // Nothing is owed in either direction: the connection can pass to another.
  bool owes_nothing() const;

 private:
  static constexpr std::size_t kReadBuffer = 64 * 1024;
  static constexpr std::size_t kWriteBuffer = 64 * 1024;

  void fill();

  std::string out_;    // commands not yet sent
  std::string block_;  // a data block's bytes on their way to the sink, reused
  std::size_t out_sent_ = 0;
  std::unique_ptr<char[]> in_ = std::make_unique<char[]>(kReadBuffer);
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
};

// The reply's three-digit code, or -1 for a line that has none.
int code_of(const std::string& reply);
// An article number as RFC 3977 has it: digits, at most 2^63-1.
std::optional<std::uint64_t> article_number(std::string_view text);
// The numbers of a reply after its code: "211 count low high group".
std::optional<std::uint64_t> field(const std::string& reply, int index);
[[noreturn]] void unexpected(const std::string& command, const std::string& reply);

// What CAPABILITIES said; nothing when the server does not know the command.
struct Capabilities {
  bool known = false;
  bool reader = false;  // READER: LISTGROUP with a range among others
  bool mode_reader = false;
  bool starttls = false;
  bool over = false;  // OVER, the overview of a range
  bool authinfo = false;
  bool ihave = false;
  std::vector<std::string> listed;  // the lines as the server sent them
};

// The answer to a CAPABILITIES already sent.
Capabilities read_capabilities(Session& s);
Capabilities ask_capabilities(Session& s);

// QUIT goes out and its answer is not waited for: everything wanted has
// arrived, and how the server says good-bye is its own affair.
void quit(Session& s);

template <typename Sink>
void Session::read_block(Sink&& sink) {
  Unstuffer u;
  block_.clear();
  block_.reserve(kWriteBuffer * 2);
  bool done = false;
  while (!done) {
    if (in_pos_ == in_len_) fill();
    in_pos_ += u.feed(in_.get() + in_pos_, in_len_ - in_pos_, block_, done);
    if (block_.size() >= kWriteBuffer || done) {
      sink(block_.data(), block_.size());
      block_.clear();
    }
  }
}

template <typename Line>
void Session::read_block_lines(std::size_t max_line, Line&& line) {
  std::string partial;
  read_block([&](const char* data, std::size_t n) {
    std::string_view chunk(data, n);
    for (;;) {
      std::size_t lf = chunk.find('\n');
      partial.append(chunk.substr(0, lf));
      if (partial.size() > max_line) fault("the server sent an overlong line" + doing.text());
      if (lf == std::string_view::npos) return;
      line(std::string_view(partial));
      partial.clear();
      chunk.remove_prefix(lf + 1);
    }
  });
  if (!partial.empty()) line(std::string_view(partial));
}

}  // namespace artpull
