// The flow of one run: read the group line, talk to the server, write each
// article under its final name only when complete, and leave the line with
// the mark of the last article that is safely on disk.
#include "artpull/fetch.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "artpull/fault.h"
#include "artpull/files.h"
#include "artpull/keeper.h"
#include "artpull/net.h"
#include "artpull/unstuff.h"
#include "common/text_rules.h"

namespace artpull {
namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::size_t kWriteBuffer = 64 * 1024;
constexpr std::size_t kMaxReplyLine = 4096;
constexpr std::size_t kMaxExchange = 64 * 1024;
constexpr std::size_t kMaxNetrc = 1 << 20;
constexpr std::size_t kMaxCaFile = 4 << 20;
constexpr std::size_t kMaxCapabilities = 64 * 1024;
// What of an article above ARTPULL_MAX_ARTICLE is read and thrown away to
// reach the next answer; past it the connection is given up.
constexpr std::uint64_t kMaxDiscard = std::uint64_t{256} << 20;
// The group line is rewritten during a long fetch, so that a killed run
// loses little.
constexpr std::uint64_t kCheckpointArticles = 500;
constexpr auto kCheckpointEvery = std::chrono::seconds(3);
constexpr int kMaxNameTries = 1000;
// ARTICLE requests that go out with GROUP, before its answer says whether
// anything is new. Enough that a few new articles cost no extra round trip,
// few enough that a quiet group costs the server little.
constexpr std::uint64_t kFirstFlight = 8;
constexpr std::uint64_t kStopCheckEvery = 64;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);
constexpr char kPartExt[] = ".part";
constexpr char kExchangeNew[] = "group";
constexpr char kNewExt[] = ".new";
// A keeper busy with another call is not waited for longer than this.
constexpr auto kKeeperWelcome = std::chrono::seconds(1);

// ---- the connection ----------------------------------------------------------------

struct Session {
  net::Conn conn;
  std::chrono::milliseconds timeout{};
  std::string doing;  // what the flow waits for, for messages
  std::string out;    // commands not yet sent
  std::size_t out_sent = 0;
  std::unique_ptr<char[]> in = std::make_unique<char[]>(kReadBuffer);
  std::size_t in_pos = 0;
  std::size_t in_len = 0;
  bool authenticated = false;
  bool tls = false;
  bool kept = false;  // through a keeper, which holds the server connection
};

// What CAPABILITIES said; nothing when the server does not know the command.
struct Capabilities {
  bool known = false;
  bool reader = false;  // READER: LISTGROUP with a range among others
  bool mode_reader = false;
  bool starttls = false;
};

void queue(Session& s, std::string_view command) {
  s.out += command;
  s.out += "\r\n";
}

// Sends what the socket takes now; true when something went out.
bool send_pending(Session& s) {
  bool moved = false;
  while (s.out_sent < s.out.size()) {
    std::size_t n = net::write_some(s.conn, s.out.data() + s.out_sent, s.out.size() - s.out_sent);
    if (n == 0) break;
    s.out_sent += n;
    moved = true;
  }
  if (s.out_sent == s.out.size()) {
    s.out.clear();
    s.out_sent = 0;
  }
  return moved;
}

// Refills the empty receive buffer, sending queued commands meanwhile. The
// time-out counts from the last sign of life from either direction.
void fill(Session& s) {
  s.in_pos = s.in_len = 0;
  auto deadline = net::Clock::now() + s.timeout;
  for (;;) {
    if (send_pending(s)) deadline = net::Clock::now() + s.timeout;
    long n = 0;
    try {
      n = net::read_some(s.conn, s.in.get(), kReadBuffer);
    } catch (Fault& f) {
      f.what += s.doing;
      throw;
    }
    if (n > 0) {
      s.in_len = static_cast<std::size_t>(n);
      return;
    }
    if (n == 0) fault("the server closed the connection" + s.doing);
    net::Wait w = net::wait(s.conn, !s.conn.read_wants_write,
                            s.conn.read_wants_write || !s.out.empty(), deadline);
    if (w == net::Wait::kInterrupted) fault("interrupted" + s.doing);
    if (w == net::Wait::kTimedOut)
      fault("no answer from the server for " + std::to_string(s.timeout.count()) + " ms" + s.doing);
  }
}

std::string read_reply(Session& s) {
  std::string line;
  for (;;) {
    if (s.in_pos == s.in_len) fill(s);
    const char* start = s.in.get() + s.in_pos;
    const char* end = s.in.get() + s.in_len;
    const char* lf = std::find(start, end, '\n');
    line.append(start, lf);
    s.in_pos += static_cast<std::size_t>(lf - start);
    if (line.size() > kMaxReplyLine) fault("the server sent an overlong reply line" + s.doing);
    if (lf != end) {
      ++s.in_pos;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
}

int code_of(const std::string& reply) {
  if (reply.size() < 3 || (reply.size() > 3 && reply[3] != ' ')) return -1;
  int code = 0;
  auto [end, ec] = std::from_chars(reply.data(), reply.data() + 3, code);
  return ec == std::errc() && end == reply.data() + 3 ? code : -1;
}

// An article number as RFC 3977 has it: digits, at most 2^63-1.
std::optional<std::uint64_t> article_number(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || stop != text.data() + text.size() || v > kMaxArticleNumber)
    return std::nullopt;
  return v;
}

// The numbers of a reply after its code: "211 count low high group".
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

[[noreturn]] void unexpected(const std::string& command, const std::string& reply) {
  fault("unexpected answer to " + command + ": " + text::shown_safely(reply));
}

// Streams a data block through `sink(data, n)` until its terminator.
template <typename Sink>
void read_block(Session& s, Sink&& sink) {
  Unstuffer u;
  std::string out;
  out.reserve(kWriteBuffer * 2);
  bool done = false;
  while (!done) {
    if (s.in_pos == s.in_len) fill(s);
    s.in_pos += u.feed(s.in.get() + s.in_pos, s.in_len - s.in_pos, out, done);
    if (out.size() >= kWriteBuffer || done) {
      sink(out.data(), out.size());
      out.clear();
    }
  }
}

// The lines of a data block, each without its LF; `line(text)` for each.
template <typename Line>
void read_block_lines(Session& s, std::size_t max_line, Line&& line) {
  std::string partial;
  read_block(s, [&](const char* data, std::size_t n) {
    std::string_view chunk(data, n);
    for (;;) {
      std::size_t lf = chunk.find('\n');
      partial.append(chunk.substr(0, lf));
      if (partial.size() > max_line) fault("the server sent an overlong line" + s.doing);
      if (lf == std::string_view::npos) return;
      line(std::string_view(partial));
      partial.clear();
      chunk.remove_prefix(lf + 1);
    }
  });
  if (!partial.empty()) line(std::string_view(partial));
}

std::string upper_word(std::string_view line) {
  std::string w(line.substr(0, line.find(' ')));
  for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return w;
}

Capabilities read_capabilities(Session& s) {
  s.doing = " (after CAPABILITIES)";
  Capabilities caps;
  if (code_of(read_reply(s)) != 101) return caps;
  caps.known = true;
  std::size_t total = 0;
  read_block_lines(s, kMaxReplyLine, [&](std::string_view line) {
    total += line.size() + 1;
    if (total > kMaxCapabilities) fault("the server's capability list is overlong");
    const std::string w = upper_word(line);
    if (w == "READER") caps.reader = true;
    if (w == "MODE-READER") caps.mode_reader = true;
    if (w == "STARTTLS") caps.starttls = true;
  });
  return caps;
}

Capabilities ask_capabilities(Session& s) {
  queue(s, "CAPABILITIES");
  return read_capabilities(s);
}

// Sends what is queued without waiting for any answer; a socket that takes
// nothing until the deadline is left as it is.
void flush(Session& s) {
  const auto deadline = net::Clock::now() + s.timeout;
  while (!s.out.empty()) {
    if (send_pending(s)) continue;
    if (net::wait(s.conn, false, true, deadline) != net::Wait::kReady) return;
  }
}

// ---- credentials -------------------------------------------------------------------

bool safe_in_command(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

Login credentials(const Settings& settings, const std::string& host) {
  std::string path = settings.netrc;
  if (path.empty()) path = files::default_netrc();
  if (path.empty())
    fault("the server asks for a login, and there is no home directory for ~/.netrc");
  std::string text;
  files::Private facts;
  int err = files::read_private(path, kMaxNetrc, text, facts);
  if (err)
    fault("the server asks for a login, and " + path + " cannot be read: " + files::describe(err));
  // Passwords in a file that others can read or change are not passwords.
  if (!facts.regular) fault(path + " is not a plain file; no login sent");
  if (!facts.mine) fault(path + " belongs to another user; no login sent");
  if (facts.others)
    fault(path + " is open to group or others (" + files::how_to_make_private(path) +
          "); no login sent");
  auto login = netrc_login(text, host);
  files::forget(text);
  if (!login) fault("the server asks for a login, and " + path + " has none for " + host);
  if (!safe_in_command(login->user) || !safe_in_command(login->password))
    fault("the login for " + host + " in " + path + " holds a line break; no login sent");
  return *login;
}

// A password goes only where no one on the way can read it.
void check_login_is_private(const Session& s, const Settings& settings, const std::string& host) {
  if (s.tls || settings.plain_auth == PlainAuth::kAllowed || net::peer_is_loopback(s.conn)) return;
  fault("the server asks for a login, and the connection to " + host +
        " has no TLS; no login sent (ARTPULL_PLAIN_AUTH=1 sends it anyway)");
}

void authenticate(Session& s, const Settings& settings, const std::string& host) {
  // A login never goes through a keeper's socket: the call connects on its own.
  if (s.kept) fault("the kept connection asks for a login");
  if (s.authenticated) fault("the server asks for a login again after accepting one");
  check_login_is_private(s, settings, host);
  Login login = credentials(settings, host);
  s.doing = " (login)";
  queue(s, "AUTHINFO USER " + login.user);
  std::string reply = read_reply(s);
  if (code_of(reply) == 381) {
    queue(s, "AUTHINFO PASS " + login.password);
    reply = read_reply(s);
  }
  files::forget(login.password);
  if (code_of(reply) != 281) fault("login refused: " + text::shown_safely(reply));
  s.authenticated = true;
}

// ---- article files -----------------------------------------------------------------

std::string numbered(std::uint64_t number, int attempt, const char* sep, const char* ext) {
  std::string name = std::to_string(number);
  if (attempt > 0) name += sep + std::to_string(attempt);
  return name + ext;
}

// An article being written. Until it is complete it has no name or, where
// the file system has no unnamed files, a name with an extension, which no
// batching takes; if the run breaks off, it goes.
struct ArticleFile {
  int fd = -1;
  std::string part;  // empty for an unnamed file
  ArticleFile() = default;
  ArticleFile(const ArticleFile&) = delete;
  ArticleFile& operator=(const ArticleFile&) = delete;
  ~ArticleFile() { give_up(); }
  // On the way out of a failure: what is given up goes, whatever the calls
  // answer.
  void give_up() noexcept {
    if (fd >= 0) files::close_file(fd);
    fd = -1;
    if (!part.empty()) files::remove_file(part);
    part.clear();
  }
};

void begin_article(ArticleFile& a, std::uint64_t number) {
  int err = files::create_unnamed(a.fd);
  if (err == 0) return;
  if (err != files::kNoUnnamedFiles)
    fault("cannot create a file for article " + std::to_string(number) + ": " +
          files::describe(err));
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    std::string name = numbered(number, attempt, ".", kPartExt);
    err = files::create_new(name, a.fd);
    if (err == 0) {
      a.part = name;
      return;
    }
    if (err != EEXIST) fault("cannot create " + name + ": " + files::describe(err));
  }
  fault("no free name for article " + std::to_string(number));
}

// Gives the complete article its name without extension, one that no file
// has yet, and closes it.
void finish_article(ArticleFile& a, std::uint64_t number) {
  const std::string what = a.part.empty() ? "article " + std::to_string(number) : a.part;
  if (!a.part.empty()) {
    int fd = a.fd;
    a.fd = -1;
    if (int err = files::close_file(fd))
      fault("cannot close " + a.part + ": " + files::describe(err));
  }
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    std::string name = numbered(number, attempt, "_", "");
    int err = a.part.empty() ? files::link_new(a.fd, name) : files::rename_new(a.part, name);
    if (err == 0) {
      a.part.clear();
      if (a.fd >= 0) {
        int fd = a.fd;
        a.fd = -1;
        if ((err = files::close_file(fd)))
          fault("cannot close " + name + ": " + files::describe(err));
      }
      return;
    }
    if (err != EEXIST) fault("cannot name " + what + " " + name + ": " + files::describe(err));
  }
  fault("no free name for article " + std::to_string(number));
}

// Left-overs of a run that was killed: its partial articles (where the file
// system has no unnamed files) and its new group lines. One call works in a
// directory at a time (its own lock, or its driver's), so none of them
// belongs to a live run.
bool is_left_over(std::string_view name) {
  auto digits = [](std::string_view t) {
    return !t.empty() &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto numbered_form = [&](std::string_view stem, std::string_view ext) {
    if (!name.ends_with(ext)) return false;
    std::string_view rest = name.substr(0, name.size() - ext.size());
    if (!stem.empty()) {
      if (!rest.starts_with(stem)) return false;
      rest.remove_prefix(stem.size());
      if (rest.empty()) return true;
      if (rest[0] != '.') return false;
      return digits(rest.substr(1));
    }
    std::size_t dot = rest.find('.');
    return digits(rest.substr(0, dot)) &&
           (dot == std::string_view::npos || digits(rest.substr(dot + 1)));
  };
  return numbered_form("", kPartExt) || numbered_form(kExchangeNew, kNewExt);
}

void remove_left_overs() {
  std::vector<std::string> names;
  if (files::names_here(names) != 0) return;  // the run will say what is wrong
  // A left-over that cannot go is in nobody's way: its name is never taken.
  for (const std::string& name : names)
    if (is_left_over(name)) files::remove_file(name);
}

// ---- the exchange file -------------------------------------------------------------

// The new line replaces the file in one step, so that the driver finds
// either the old line or the new one, never a torn file. `in_place` is set
// once the new line is there, even when the directory sync after it fails.
void write_exchange(const std::string& text, bool& in_place) {
  in_place = false;
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    std::string name = attempt == 0 ? std::string(kExchangeNew) + kNewExt
                                    : kExchangeNew + ("." + std::to_string(attempt)) + kNewExt;
    int fd = -1;
    int err = files::create_new(name, fd);
    if (err == EEXIST) continue;
    if (err) fault("cannot create " + name + ": " + files::describe(err));
    // Until the replace, the old line stands and the new file goes again.
    auto undo = [&](const std::string& doing) {
      if (fd >= 0) files::close_file(fd);
      files::remove_file(name);
      fault(doing + ": " + files::describe(err));
    };
    if ((err = files::write_all(fd, text.data(), text.size()))) undo("cannot write " + name);
    if ((err = files::sync(fd))) undo("cannot sync " + name);
    err = files::close_file(fd);
    fd = -1;
    if (err) undo("cannot close " + name);
    if ((err = files::replace(name, kExchange))) undo("cannot rename " + name + " to " + kExchange);
    in_place = true;
    if ((err = files::sync_dir()))
      fault("cannot sync the working directory: " + files::describe(err));
    return;
  }
  fault(std::string("no free name beside ") + kExchange);
}

// ---- the fetch -----------------------------------------------------------------------

struct Progress {
  std::FILE* to = nullptr;  // null: not a terminal, nothing shown
  std::string group;
  net::Clock::time_point shown{};
  bool dirty = false;
};

void show(Progress& p, std::uint64_t done, std::uint64_t total) {
  if (!p.to) return;
  auto now = net::Clock::now();
  if (now - p.shown < kProgressEvery && done != total) return;
  p.shown = now;
  std::fprintf(p.to, "\r%s: %llu/%llu", text::shown_safely(p.group).c_str(),
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
  std::fflush(p.to);
  p.dirty = true;
}

void clear(Progress& p) {
  if (!p.to || !p.dirty) return;
  std::fprintf(p.to, "\r\033[K");
  p.dirty = false;
}

struct State {
  std::optional<std::uint64_t> mark;   // everything up to it is on disk or does not exist
  std::optional<std::uint64_t> saved;  // the mark the exchange file holds
  std::uint64_t fetched = 0;
  std::uint64_t fetched_at_save = 0;
  net::Clock::time_point saved_at{};
  bool line_rewritten = false;  // the exchange file no longer holds the bytes read at start
};

struct Job {
  const Settings& settings;
  bool sync_articles;  // before each new line in the exchange file
  const net::Endpoint& where;
  const std::string& group;
  std::FILE* err;
  std::string label;
  Progress progress;
  Capabilities caps;
  // The capabilities are still to be asked: they go out with the first
  // GROUP instead of costing a round trip of their own.
  bool caps_due = true;
  bool reader_mode_asked = false;
};

std::string number_text(std::uint64_t n) {
  return std::to_string(n);
}

// The articles reach the disk before the mark that counts them does.
void save_line(Job& job, State& st) {
  if (st.fetched > st.fetched_at_save && job.sync_articles) {
    if (int err = files::sync_all())
      fault("cannot sync the articles to disk: " + files::describe(err));
  }
  bool in_place = false;
  try {
    write_exchange(format_group_line(*st.mark, job.group), in_place);
  } catch (const Fault& f) {
    if (!in_place) throw;
    st.saved = st.mark;
    st.line_rewritten = true;
    fault(f.what + "; " + kExchange + " holds the new line, mark " + number_text(*st.mark) +
          ", which may not survive a power loss");
  }
  st.saved = st.mark;
  st.line_rewritten = true;
  st.fetched_at_save = st.fetched;
  st.saved_at = net::Clock::now();
}

void checkpoint(Job& job, State& st) {
  if (st.fetched - st.fetched_at_save < kCheckpointArticles &&
      net::Clock::now() - st.saved_at < kCheckpointEvery)
    return;
  if (st.mark == st.saved) {
    st.saved_at = net::Clock::now();
    return;
  }
  save_line(job, st);
}

void report_renumbered(const Job& job, const std::optional<std::uint64_t>& mark,
                       std::uint64_t high) {
  std::fprintf(job.err,
               "artpull: %s %s: the server's newest article is %llu, below the mark %llu: the "
               "group was renumbered, and is taken as a new one\n",
               job.label.c_str(), text::shown_safely(job.group).c_str(),
               static_cast<unsigned long long>(high), static_cast<unsigned long long>(*mark));
}

// The ARTICLE requests sent with GROUP: the numbers after the mark, which
// are what a group that has anything new holds first.
struct Ahead {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

Ahead requests_ahead(const Job& job, const std::optional<std::uint64_t>& mark) {
  if (!mark || *mark >= kMaxArticleNumber) return {};
  return {.first = *mark + 1,
          .count = std::min(
              {std::uint64_t{job.settings.window}, kFirstFlight, kMaxArticleNumber - *mark})};
}

void drain(Session& s, std::uint64_t answers);
void enter_reader_mode(Job& job, Session& s);

// A server in transit mode refuses GROUP until MODE READER (RFC 3977 3.4.2,
// 5.3): 401 MODE-READER, or a command it does not know or serve.
bool asks_for_reader_mode(int code) {
  return code == 401 || code == 500 || code == 502;
}

// One flight: the capabilities when still due, GROUP, and the requests
// ahead; then the answers in their order.
Plan select_group(Job& job, Session& s, const std::optional<std::uint64_t>& mark,
                  const Ahead& ahead) {
  const std::string command = "GROUP " + job.group;
  for (;;) {
    const bool with_caps = job.caps_due;
    if (with_caps) queue(s, "CAPABILITIES");
    queue(s, command);
    for (std::uint64_t i = 0; i < ahead.count; ++i)
      queue(s, "ARTICLE " + number_text(ahead.first + i));
    if (with_caps) {
      job.caps = read_capabilities(s);
      job.caps_due = false;
    }
    s.doing = " (after GROUP)";
    std::string reply = read_reply(s);
    int code = code_of(reply);
    if (code == 480) {
      drain(s, ahead.count);
      authenticate(s, job.settings, job.where.host);
      // The capabilities of a server can change with the login.
      job.caps_due = job.caps.known;
      continue;
    }
    if (asks_for_reader_mode(code) && !job.reader_mode_asked) {
      drain(s, ahead.count);
      enter_reader_mode(job, s);
      continue;
    }
    if (code == 411) fault("the server has no group " + job.group);
    if (code != 211) unexpected(command, reply);
    // The count is an estimate, but it must be a number like the others.
    auto count = field(reply, 0), low = field(reply, 1), high = field(reply, 2);
    if (!count || !low || !high)
      fault("malformed answer to " + command +
            " (numbers are at most 2^63-1): " + text::shown_safely(reply));
    return plan(mark, *low, *high, *count, job.settings.new_max);
  }
}

// The article numbers to ask for: all of a range, or those the server
// lists as there.
struct Numbers {
  std::uint64_t first = 0;
  std::uint64_t range = 0;
  bool listed = false;
  std::vector<std::uint64_t> list;
  std::uint64_t count() const { return listed ? list.size() : range; }
  std::uint64_t at(std::uint64_t i) const { return listed ? list[i] : first + i; }
};

Numbers all_of(std::uint64_t first, std::uint64_t last) {
  return {
      .first = first, .range = first <= last ? last - first + 1 : 0, .listed = false, .list = {}};
}

// LISTGROUP with a range (RFC 3977 6.1.2) names the articles that exist, so
// that a sparse or renumbered group costs one command instead of one per
// number. It is asked now and its answer read after those already due.
bool ask_listing(Job& job, Session& s, std::uint64_t first, std::uint64_t last) {
  if (!job.caps.reader || first > last) return false;
  queue(s, "LISTGROUP " + job.group + " " + number_text(first) + "-" + number_text(last));
  return true;
}

Numbers read_listing(Job& job, Session& s, std::uint64_t first, std::uint64_t last) {
  Numbers n = all_of(first, last);
  const std::string command =
      "LISTGROUP " + job.group + " " + number_text(first) + "-" + number_text(last);
  s.doing = " (after LISTGROUP)";
  std::string reply = read_reply(s);
  if (code_of(reply) != 211) return n;  // the number walk does as well, only slower
  std::vector<std::uint64_t> list;
  read_block_lines(s, kMaxReplyLine, [&](std::string_view line) {
    auto v = article_number(line);
    if (!v || *v < first || *v > last || list.size() >= n.range)
      fault("the server listed " + text::shown_safely(line) + " for " + command);
    list.push_back(*v);
  });
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  n.listed = true;
  n.list = std::move(list);
  return n;
}

Numbers wanted_numbers(Job& job, Session& s, std::uint64_t first, std::uint64_t last) {
  if (!ask_listing(job, s, first, last)) return all_of(first, last);
  return read_listing(job, s, first, last);
}

// The answers still due for requests sent after one that was refused.
void drain(Session& s, std::uint64_t answers) {
  for (std::uint64_t i = 0; i < answers; ++i) {
    int code = code_of(read_reply(s));
    if (code >= 220 && code <= 222) read_block(s, [](const char*, std::size_t) {});
  }
}

// Writes the article that follows a 220 into its file, unless it is larger
// than the limit; false when it was skipped.
bool take_article(Job& job, Session& s, State& st, std::uint64_t n) {
  const std::uint64_t limit = job.settings.max_article;
  s.doing = " in the middle of article " + number_text(n);
  ArticleFile a;
  begin_article(a, n);
  std::uint64_t size = 0, thrown_away = 0;
  read_block(s, [&](const char* data, std::size_t len) {
    size += len;
    if (limit == 0 || size <= limit) {
      if (int err = files::write_all(a.fd, data, len))
        fault("cannot write article " + number_text(n) + ": " + files::describe(err));
      return;
    }
    a.give_up();
    thrown_away += len;
    if (thrown_away > kMaxDiscard) {
      st.mark = n;
      fault("article " + number_text(n) + " goes on past " + number_text(limit + kMaxDiscard) +
            " bytes; skipped, and the connection given up");
    }
  });
  if (limit != 0 && size > limit) {
    std::fprintf(job.err,
                 "artpull: %s %s: article %llu is larger than ARTPULL_MAX_ARTICLE (%llu bytes); "
                 "skipped\n",
                 job.label.c_str(), text::shown_safely(job.group).c_str(),
                 static_cast<unsigned long long>(n), static_cast<unsigned long long>(limit));
    return false;
  }
  finish_article(a, n);
  return true;
}

// Where a pull stands when it starts: requests for its first numbers may be
// on their way already, and the progress counts on from an earlier pull.
struct Stretch {
  std::uint64_t in_flight = 0;
  std::uint64_t shown_before = 0;
  std::uint64_t shown_total = 0;
};

// ARTICLE requests go out ahead of the answers, at most `window` in flight,
// so that the server never waits for the client; the answers come back in
// order, and each one settles its number before the mark moves over it. The
// loop counts requests, so no number can wrap around.
void pull(Job& job, Session& s, const Numbers& numbers, State& st, const Stretch& at) {
  const std::uint64_t total = numbers.count();
  std::uint64_t next_send = std::min(at.in_flight, total);
  std::uint64_t next_take = 0;
  while (next_take < total) {
    // Waits see a stop at once; a stream that never waits is looked at now and then.
    if (next_take % kStopCheckEvery == 0 && net::stop_requested()) fault("interrupted");
    // Topped up by half a window at a time, so that requests leave in a
    // few large writes rather than one small write per answer.
    if (next_send - next_take <= job.settings.window / 2) {
      while (next_send < total && next_send - next_take < job.settings.window)
        queue(s, "ARTICLE " + number_text(numbers.at(next_send++)));
      send_pending(s);
    }
    const std::uint64_t n = numbers.at(next_take);
    s.doing = " (waiting for article " + number_text(n) + ")";
    std::string reply = read_reply(s);
    int code = code_of(reply);
    if (code == 220) {
      if (field(reply, 0) != n)
        fault("the server answered ARTICLE " + number_text(n) + " with " +
              text::shown_safely(reply));
      if (take_article(job, s, st, n)) ++st.fetched;
    } else if (code == 480) {
      drain(s, next_send - next_take - 1);
      authenticate(s, job.settings, job.where.host);
      select_group(job, s, st.mark, Ahead{});
      next_send = next_take;
      continue;
    } else if (code != 423 && code != 430) {
      unexpected("ARTICLE " + number_text(n), reply);
    }
    st.mark = n;
    ++next_take;
    checkpoint(job, st);
    show(job.progress, at.shown_before + next_take, at.shown_total ? at.shown_total : total);
  }
}

std::string extra_ca(const Settings& settings) {
  if (settings.ca_file.empty()) return "";
  std::string pem;
  if (int e = files::read_file(settings.ca_file, kMaxCaFile, pem))
    fault("cannot read the CA file " + settings.ca_file + ": " + files::describe(e));
  return pem;
}

void secure(Job& job, Session& s) {
  net::start_tls(s.conn, job.where.host, extra_ca(job.settings), net::Clock::now() + s.timeout);
  s.tls = true;
}

// RFC 4642: after 382 the next bytes are the TLS handshake, and what the
// server said before it counts no more.
void start_tls_on_plain(Job& job, Session& s) {
  queue(s, "STARTTLS");
  s.doing = " (after STARTTLS)";
  std::string reply = read_reply(s);
  if (code_of(reply) != 382) {
    // Servers list STARTTLS that have no certificate to use (580); "try"
    // then goes on as over a server without TLS, and says so: the answer
    // may as well come from someone on the way who wants the session in
    // the clear.
    const std::string answer = text::shown_safely(reply);
    if (job.settings.tls == TlsUse::kRequire)
      fault("the server refuses TLS (" + answer + "), and ARTPULL_TLS=require");
    std::fprintf(job.err,
                 "artpull: %s %s: STARTTLS answered \"%s\", not 382; the session goes on "
                 "without TLS (ARTPULL_TLS=try)\n",
                 job.label.c_str(), text::shown_safely(job.group).c_str(), answer.c_str());
    return;
  }
  if (s.in_pos != s.in_len) fault("the server sent more after its answer to STARTTLS");
  secure(job, s);
  job.caps = {};
  job.caps_due = true;
}

// MODE READER is its own round trip (RFC 3977 5.3: never pipelined), asked
// only of a server that says it is not a reader yet.
void enter_reader_mode(Job& job, Session& s) {
  job.reader_mode_asked = true;
  queue(s, "MODE READER");
  s.doing = " (after MODE READER)";
  std::string reply = read_reply(s);
  int code = code_of(reply);
  if (code == 480) {
    authenticate(s, job.settings, job.where.host);
  } else if (code != 200 && code != 201 && code != 500 && code != 501) {
    // A server that does not know the command says so again at GROUP.
    unexpected("MODE READER", reply);
  }
  // The capabilities change with the mode and with the login.
  job.caps_due = job.caps.known;
}

// A server that lists MODE-READER and not READER is a transit server that
// becomes a reader when asked.
bool says_transit(const Capabilities& caps) {
  return caps.known && caps.mode_reader && !caps.reader;
}

// Up to the first flight: only what must be known before GROUP may go out
// waits for its answer. The greeting, always (RFC 3977 5.1). On a plain
// connection that may turn to TLS, the capabilities, so that nothing of the
// group is sent in the clear to a server that offers TLS; STARTTLS itself
// and the handshake are never pipelined (RFC 4642).
void open_session(Job& job, Session& s) {
  s.timeout = job.settings.timeout;
  const net::Clock::time_point connect_by = net::Clock::now() + job.settings.connect_timeout;
  try {
    net::open(s.conn, job.where, connect_by);
  } catch (Fault& f) {
    // Named only when it ran out: a refused connection is no matter of time.
    if (net::Clock::now() >= connect_by)
      f.what += " (ARTPULL_CONNECT_TIMEOUT " +
                std::to_string(job.settings.connect_timeout.count()) + " ms)";
    throw;
  }
  if (job.where.tls) secure(job, s);
  s.doing = " (greeting)";
  std::string greeting = read_reply(s);
  int code = code_of(greeting);
  if (code != 200 && code != 201)
    fault("the server refuses service: " + text::shown_safely(greeting));
  if (s.tls || job.settings.tls == TlsUse::kOff) return;
  job.caps = ask_capabilities(s);
  job.caps_due = false;
  if (job.caps.starttls) start_tls_on_plain(job, s);
  if (!s.tls && job.settings.tls == TlsUse::kRequire)
    fault("the server offers no TLS, and ARTPULL_TLS=require");
  if (!job.caps_due && says_transit(job.caps)) enter_reader_mode(job, s);
}

// The articles of the plan, taking over the requests that went out with
// GROUP where they are the plan's first numbers, and reading away the
// answers to those that are not.
void pull_plan(Job& job, Session& s, State& st, const Plan& p, const Ahead& ahead) {
  const bool ahead_fits = ahead.count > 0 && p.count() > 0 && p.first == ahead.first;
  if (!ahead_fits) {
    drain(s, ahead.count);
    pull(job, s, wanted_numbers(job, s, p.first, p.last), st, {});
    return;
  }
  const std::uint64_t taken = std::min(ahead.count, p.count());
  const std::uint64_t rest_first = p.first + taken;
  if (!ask_listing(job, s, rest_first, p.last)) {
    pull(job, s, all_of(p.first, p.last), st, {.in_flight = taken});
    drain(s, ahead.count - taken);
    return;
  }
  pull(job, s, all_of(p.first, rest_first - 1), st, {.in_flight = taken, .shown_total = p.count()});
  const Numbers rest = read_listing(job, s, rest_first, p.last);
  pull(job, s, rest, st, {.shown_before = taken, .shown_total = taken + rest.count()});
}

// QUIT goes out and its answer is not waited for: everything wanted has
// arrived, and how the server says good-bye is its own affair.
void quit(Session& s) {
  queue(s, "QUIT");
  try {
    flush(s);
  } catch (const Fault&) {
  }
}

// The group over an open session, up to the last answer owed.
void fetch_group(Job& job, Session& s, State& st) {
  const Ahead ahead = requests_ahead(job, st.mark);
  Plan p = select_group(job, s, st.mark, ahead);
  if (p.renumbered) report_renumbered(job, st.mark, p.mark_after);
  pull_plan(job, s, st, p, ahead);
  st.mark = p.mark_after;
  clear(job.progress);
}

// The login a connection to the server would use, when one is set; the
// password is no part of it.
std::string login_name(const Settings& settings, const std::string& host) {
  const std::string path = settings.netrc.empty() ? files::default_netrc() : settings.netrc;
  std::string text;
  files::Private facts;
  if (path.empty() || files::read_private(path, kMaxNetrc, text, facts) != 0) return "";
  auto login = netrc_login(text, host);
  files::forget(text);
  if (!login) return "";
  files::forget(login->password);
  return login->user;
}

// Calls share a keeper only when they would make the same connection: the
// same server and port, the same way to TLS and trust, the same login.
std::string server_identity(const Job& job) {
  return job.where.host + "\n" + std::to_string(job.where.port) + "\n" +
         (job.where.tls ? "nntps" : "nntp") + "\n" +
         std::to_string(static_cast<int>(job.settings.tls)) + "\n" + job.settings.ca_file + "\n" +
         job.settings.netrc + "\n" + login_name(job.settings, job.where.host);
}

// Through the server's keeper, when one answers. A kept connection that
// fails in any way is given up for a direct one: what is complete stays,
// and the mark stands after the last complete article.
bool fetch_kept(Job& job, State& st, const keeper::Place& place, const std::string& identity) {
  Session s;
  s.timeout = job.settings.timeout;
  s.kept = true;
  if (!keeper::join(place, s.conn, identity, net::Clock::now() + kKeeperWelcome)) return false;
  try {
    fetch_group(job, s, st);
  } catch (const Fault&) {
    if (net::stop_requested()) throw;
    job.caps = {};
    job.caps_due = true;
    job.reader_mode_asked = false;
    return false;
  }
  quit(s);  // the keeper's sign that this call is done
  return true;
}

// A connection that owes nothing goes to a keeper for the next call,
// instead of QUIT.
bool leave_to_keeper(const Job& job, Session& s, const keeper::Place& place,
                     const std::string& identity) {
  if (s.in_pos != s.in_len || !s.out.empty() || net::has_buffered(s.conn)) return false;
  return keeper::hand_over(place, s.conn, identity,
                           {.idle = job.settings.keep, .quiet_server = job.settings.timeout});
}

// The keepers' place, when this call is to use one; a place that another
// user could change is refused, and said so.
bool keeping_place(const Job& job, keeper::Place& place) {
  if (job.settings.keep.count() == 0) return false;
  keeper::find_place(place);
  if (!place.refused.empty())
    std::fprintf(job.err, "artpull: %s %s: no keeper: %s; this call connects on its own\n",
                 job.label.c_str(), text::shown_safely(job.group).c_str(),
                 text::shown_safely(place.refused).c_str());
  return place.dir >= 0;
}

// The working directory's lock, when this call took it, held to the end
// of the call.
struct HeldDirectory {
  int lock = -1;
  HeldDirectory() = default;
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;
  ~HeldDirectory() {
    if (lock >= 0) files::close_file(lock);
  }
};

void fetch(Job& job, State& st) {
  keeper::Place place;
  const bool keeping = keeping_place(job, place);
  const std::string identity = keeping ? server_identity(job) : "";
  if (keeping && fetch_kept(job, st, place, identity)) return;
  Session s;
  open_session(job, s);
  fetch_group(job, s, st);
  if (!keeping || !leave_to_keeper(job, s, place, identity)) quit(s);
}

}  // namespace

// A group line that ends in a blank or a tab has an empty last word, and a
// driver then passes no group at all: the line, when that is so.
std::optional<std::string> line_ending_in_a_blank() {
  std::string bytes;
  if (files::read_file(kExchange, kMaxExchange, bytes)) return std::nullopt;
  const std::string_view line = first_line(bytes);
  if (line.empty() || (line.back() != ' ' && line.back() != '\t')) return std::nullopt;
  return std::string(line);
}

int run(const std::vector<std::string>& args, const Settings& settings, std::FILE* err) {
  if (args.size() < 3 || args[2].empty()) {
    if (auto line = line_ending_in_a_blank()) {
      std::fprintf(err,
                   "artpull: no group given: the group line \"%s\" in %s ends in a blank or a "
                   "tab; remove what follows the group name on that line of the group list\n",
                   text::shown_safely(*line).c_str(), kExchange);
      return kRefused;
    }
  }
  if (args.size() != 3) {
    std::fprintf(err, "usage: artpull SERVER GROUP  (the group line is read from %s)\n", kExchange);
    return kRefused;
  }
  const std::string label = text::shown_safely(args[1]);
  auto where = parse_server(args[1]);
  if (!where) {
    std::fprintf(err, "artpull: %s is not a server (host, host:port or nntps://host[:port])\n",
                 label.c_str());
    return kRefused;
  }
  if (!valid_group(args[2])) {
    std::fprintf(err, "artpull: %s is not a group name\n", text::shown_safely(args[2]).c_str());
    return kRefused;
  }
  // Before anything is read or written: a call started by hand in a
  // directory where a run is going on would work on that run's files.
  HeldDirectory held;
  files::Marks marks = files::Marks::kOurs;
  if (int e = files::take_work_dir(held.lock, marks)) {
    std::fprintf(err, "artpull: %s; nothing done\n",
                 e == files::kHeldByAnotherRun
                     ? files::describe(e).c_str()
                     : ("cannot lock this directory: " + files::describe(e)).c_str());
    return kRefused;
  }
  std::string bytes;
  if (int e = files::read_file(kExchange, kMaxExchange, bytes)) {
    std::fprintf(err, "artpull: cannot read %s: %s\n", kExchange, files::describe(e).c_str());
    return kRefused;
  }
  // The group comes from the line: for a line of the group alone the
  // drivers pass it less its first character.
  const std::string_view text = first_line(bytes);
  auto line = parse_group_line(text);
  // The drivers pass the line's last word, so a line of the group alone
  // gives the group less its first character.
  if (!line || (args[2] != line->group && args[2] != text::last_word(text))) {
    std::fprintf(err,
                 "artpull: %s holds \"%s\", not a line \"[MARK] GROUP\" for %s; left as it is\n",
                 kExchange, text::shown_safely(text).c_str(), text::shown_safely(args[2]).c_str());
    return kRefused;
  }
  const std::string& group = line->group;
  const std::string shown_group = text::shown_safely(group);
  remove_left_overs();

  Job job{.settings = settings,
          .sync_articles =
              settings.sync == SyncArticles::kAlways ||
              (settings.sync == SyncArticles::kWhereMarksAreOurs && marks == files::Marks::kOurs),
          .where = *where,
          .group = group,
          .err = err,
          .label = label,
          .progress = {},
          .caps = {},
          .caps_due = true,
          .reader_mode_asked = false};
  job.progress.group = group;
  if (err == stderr && files::stderr_is_terminal()) job.progress.to = err;
  State st;
  st.mark = st.saved = line->mark;
  st.saved_at = net::Clock::now();
  std::string failure;
  bool complete = false;
  try {
    fetch(job, st);
    complete = true;
  } catch (const Fault& f) {
    failure = f.what;
  }
  clear(job.progress);

  // A line that holds more than the mark and the group is written back alone.
  const bool line_differs =
      st.mark &&
      (st.line_rewritten ? st.mark != st.saved : format_group_line(*st.mark, group) != bytes);
  if (line_differs && (complete || st.mark != line->mark)) {
    try {
      save_line(job, st);
    } catch (const Fault& f) {
      failure = f.what;
      if (st.saved != st.mark)
        failure += st.line_rewritten ? "; " + std::string(kExchange) + " keeps mark " +
                                           number_text(*st.saved) + " of the last checkpoint"
                                     : "; " + std::string(kExchange) + " left as it was";
      complete = false;
    }
  }
  if (!failure.empty())
    std::fprintf(err, "artpull: %s %s: %s\n", label.c_str(), shown_group.c_str(),
                 text::shown_safely(failure).c_str());
  std::fprintf(err, "%s: %llu article%s, mark %s\n", shown_group.c_str(),
               static_cast<unsigned long long>(st.fetched), st.fetched == 1 ? "" : "s",
               st.saved ? std::to_string(*st.saved).c_str() : "none");
  return complete ? kDone : kFailed;
}

}  // namespace artpull
