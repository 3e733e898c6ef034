// The flow of one run: read the group line, talk to the server, write each
// article under its final name only when complete, and leave the line with
// the mark of the last article that is safely on disk.
#include "artpull/fetch.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

#include "artpull/fault.h"
#include "artpull/files.h"
#include "artpull/net.h"

namespace artpull {
namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::size_t kWriteBuffer = 64 * 1024;
constexpr std::size_t kMaxReplyLine = 4096;
constexpr std::size_t kMaxExchange = 64 * 1024;
constexpr std::size_t kMaxNetrc = 1 << 20;
constexpr int kMaxNameTries = 1000;
constexpr std::uint64_t kStopCheckEvery = 64;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);
constexpr char kPartExt[] = ".part";
constexpr char kExchangeNew[] = "group";
constexpr char kNewExt[] = ".new";
constexpr char kNetrcName[] = "/.netrc";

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

// The numbers of a reply after its code: "211 count low high group".
std::optional<std::uint64_t> field(const std::string& reply, int index) {
  std::size_t pos = 3;
  for (int i = 0;; ++i) {
    while (pos < reply.size() && reply[pos] == ' ') ++pos;
    std::size_t end = reply.find(' ', pos);
    if (end == std::string::npos) end = reply.size();
    if (pos == end) return std::nullopt;
    if (i == index) {
      std::uint64_t v = 0;
      auto [stop, ec] = std::from_chars(reply.data() + pos, reply.data() + end, v);
      if (ec != std::errc() || stop != reply.data() + end) return std::nullopt;
      return v;
    }
    pos = end;
  }
}

[[noreturn]] void unexpected(const std::string& command, const std::string& reply) {
  fault("unexpected answer to " + command + ": " + printable(reply));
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

// ---- credentials -------------------------------------------------------------------

bool safe_in_command(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

Login credentials(const Settings& settings, const std::string& host) {
  std::string path = settings.netrc;
  if (path.empty()) {
    std::string home = files::home_dir();
    if (home.empty())
      fault("the server asks for a login, and there is no home directory for ~/.netrc");
    path = home + kNetrcName;
  }
  std::string text;
  files::Private facts;
  int err = files::read_private(path, kMaxNetrc, text, facts);
  if (err)
    fault("the server asks for a login, and " + path + " cannot be read: " + files::describe(err));
  // Passwords in a file that others can read or change are not passwords.
  if (!facts.regular) fault(path + " is not a plain file; no login sent");
  if (!facts.mine) fault(path + " belongs to another user; no login sent");
  if (facts.others) fault(path + " is open to group or others (chmod 600 it); no login sent");
  auto login = netrc_login(text, host);
  OPENSSL_cleanse(text.data(), text.size());
  if (!login) fault("the server asks for a login, and " + path + " has none for " + host);
  if (!safe_in_command(login->user) || !safe_in_command(login->password))
    fault("the login for " + host + " in " + path + " holds a line break; no login sent");
  return *login;
}

void authenticate(Session& s, const Settings& settings, const std::string& host) {
  if (s.authenticated) fault("the server asks for a login again after accepting one");
  Login login = credentials(settings, host);
  s.doing = " (login)";
  queue(s, "AUTHINFO USER " + login.user);
  std::string reply = read_reply(s);
  if (code_of(reply) == 381) {
    queue(s, "AUTHINFO PASS " + login.password);
    reply = read_reply(s);
  }
  OPENSSL_cleanse(login.password.data(), login.password.size());
  if (code_of(reply) != 281) fault("login refused: " + printable(reply));
  s.authenticated = true;
}

// ---- article files -----------------------------------------------------------------

std::string numbered(std::uint64_t number, int attempt, const char* sep, const char* ext) {
  std::string name = std::to_string(number);
  if (attempt > 0) name += sep + std::to_string(attempt);
  return name + ext;
}

// An article being written. Until it is complete it has a name with an
// extension, which no batching takes; if the run breaks off, it goes.
struct ArticleFile {
  int fd = -1;
  std::string part;
  ArticleFile() = default;
  ArticleFile(const ArticleFile&) = delete;
  ArticleFile& operator=(const ArticleFile&) = delete;
  ~ArticleFile() {
    if (fd >= 0) files::close_quietly(fd);
    if (!part.empty()) files::remove_file(part);
  }
};

void begin_article(ArticleFile& a, std::uint64_t number) {
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    std::string name = numbered(number, attempt, ".", kPartExt);
    int fd = files::create_new(name);
    if (fd >= 0) {
      a.fd = fd;
      a.part = name;
      return;
    }
    if (fd != -EEXIST) fault("cannot create " + name + ": " + files::describe(-fd));
  }
  fault("no free name for article " + std::to_string(number));
}

// Closes the article and gives it its name without extension, one that no
// file has yet.
void finish_article(ArticleFile& a, std::uint64_t number) {
  int fd = a.fd;
  a.fd = -1;
  files::close_file(fd, a.part);
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    std::string name = numbered(number, attempt, "_", "");
    int err = files::rename_new(a.part, name);
    if (err == 0) {
      a.part.clear();
      return;
    }
    if (err != EEXIST)
      fault("cannot rename " + a.part + " to " + name + ": " + files::describe(err));
  }
  fault("no free name for article " + std::to_string(number));
}

// ---- the exchange file -------------------------------------------------------------

// The new line replaces the file in one step, so that the driver finds
// either the old line or the new one, never a torn file.
void write_exchange(const std::string& text) {
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    std::string name = attempt == 0 ? std::string(kExchangeNew) + kNewExt
                                    : kExchangeNew + ("." + std::to_string(attempt)) + kNewExt;
    int fd = files::create_new(name);
    if (fd == -EEXIST) continue;
    if (fd < 0) fault("cannot create " + name + ": " + files::describe(-fd));
    try {
      files::write_all(fd, text.data(), text.size(), name);
      files::sync(fd, name);
      files::close_file(fd, name);
      fd = -1;
      files::replace(name, kExchange);
    } catch (const Fault&) {
      if (fd >= 0) files::close_quietly(fd);
      files::remove_file(name);
      throw;
    }
    files::sync_dir();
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
  std::fprintf(p.to, "\r%s: %llu/%llu", printable(p.group).c_str(),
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
  std::optional<std::uint64_t> mark;
  std::uint64_t fetched = 0;
};

struct Job {
  const Settings& settings;
  const net::Endpoint& where;
  const std::string& group;
  std::FILE* err;
  std::string label;
  Progress progress;
};

std::string number_text(std::uint64_t n) {
  return std::to_string(n);
}

Plan select_group(Job& job, Session& s, const std::optional<std::uint64_t>& mark) {
  const std::string command = "GROUP " + job.group;
  for (;;) {
    queue(s, command);
    s.doing = " (after GROUP)";
    std::string reply = read_reply(s);
    int code = code_of(reply);
    if (code == 480) {
      authenticate(s, job.settings, job.where.host);
      continue;
    }
    if (code == 411) fault("the server has no group " + job.group);
    if (code != 211) unexpected(command, reply);
    auto count = field(reply, 0), low = field(reply, 1), high = field(reply, 2);
    if (!count || !low || !high) fault("malformed answer to " + command + ": " + printable(reply));
    if (mark && *mark > *high)
      std::fprintf(job.err,
                   "artpull: %s %s: the server's newest article is %llu, below the mark %llu; "
                   "the mark stays\n",
                   job.label.c_str(), job.group.c_str(), static_cast<unsigned long long>(*high),
                   static_cast<unsigned long long>(*mark));
    return plan(mark, *low, *high, *count, job.settings.new_max);
  }
}

// The answers still due for requests sent after one that was refused.
void drain(Session& s, std::uint64_t answers) {
  for (std::uint64_t i = 0; i < answers; ++i) {
    int code = code_of(read_reply(s));
    if (code >= 220 && code <= 222) read_block(s, [](const char*, std::size_t) {});
  }
}

// ARTICLE requests go out ahead of the answers, at most `window` in flight,
// so that the server never waits for the client; the answers come back in
// order, and each one settles its number before the mark moves over it.
void pull(Job& job, Session& s, const Plan& p, State& st) {
  const std::uint64_t total = p.last - p.first + 1;
  std::uint64_t next_send = p.first;
  std::uint64_t next_take = p.first;
  while (next_take <= p.last) {
    // Waits see a stop at once; a stream that never waits is looked at now and then.
    if (next_take % kStopCheckEvery == 0 && net::stop_requested()) fault("interrupted");
    // Topped up by half a window at a time, so that requests leave in a
    // few large writes rather than one small write per answer.
    const std::uint64_t in_flight = next_send - next_take;
    if (in_flight <= job.settings.window / 2) {
      while (next_send <= p.last && next_send - next_take < job.settings.window)
        queue(s, "ARTICLE " + number_text(next_send++));
      send_pending(s);
    }
    const std::uint64_t n = next_take;
    s.doing = " (waiting for article " + number_text(n) + ")";
    std::string reply = read_reply(s);
    int code = code_of(reply);
    if (code == 220) {
      if (field(reply, 0) != n)
        fault("the server answered ARTICLE " + number_text(n) + " with " + printable(reply));
      s.doing = " in the middle of article " + number_text(n);
      ArticleFile a;
      begin_article(a, n);
      read_block(
          s, [&](const char* data, std::size_t len) { files::write_all(a.fd, data, len, a.part); });
      finish_article(a, n);
      ++st.fetched;
    } else if (code == 480) {
      drain(s, next_send - next_take - 1);
      authenticate(s, job.settings, job.where.host);
      select_group(job, s, st.mark);
      next_send = next_take;
      continue;
    } else if (code != 423 && code != 430) {
      unexpected("ARTICLE " + number_text(n), reply);
    }
    // Everything up to n is on disk or does not exist.
    st.mark = n;
    ++next_take;
    show(job.progress, n - p.first + 1, total);
  }
}

void fetch(Job& job, State& st) {
  Session s;
  s.timeout = job.settings.timeout;
  s.doing = " (greeting)";
  net::open(s.conn, job.where, job.settings.ca_file, net::Clock::now() + s.timeout);
  std::string greeting = read_reply(s);
  int code = code_of(greeting);
  if (code != 200 && code != 201) fault("the server refuses service: " + printable(greeting));

  queue(s, "MODE READER");
  s.doing = " (after MODE READER)";
  std::string reply = read_reply(s);
  code = code_of(reply);
  if (code == 480) authenticate(s, job.settings, job.where.host);
  // A server that does not know the command is a reader already.
  else if (code != 200 && code != 201 && code != 500 && code != 501)
    unexpected("MODE READER", reply);

  Plan p = select_group(job, s, st.mark);
  if (p.first <= p.last) pull(job, s, p, st);
  st.mark = p.mark_after;
  clear(job.progress);

  queue(s, "QUIT");
  s.doing = " (after QUIT)";
  try {
    read_reply(s);
  } catch (const Fault&) {
    // Everything wanted has arrived; how the server says good-bye is its own affair.
  }
}

}  // namespace

int run(const std::vector<std::string>& args, const Settings& settings, std::FILE* err) {
  if (args.size() != 3) {
    std::fprintf(err, "usage: artpull SERVER GROUP  (the group line is read from %s)\n", kExchange);
    return kRefused;
  }
  const std::string label = printable(args[1]);
  auto where = parse_server(args[1]);
  if (!where) {
    std::fprintf(err, "artpull: %s is not a server (host, host:port or nntps://host[:port])\n",
                 label.c_str());
    return kRefused;
  }
  if (!valid_group(args[2])) {
    std::fprintf(err, "artpull: %s is not a group name\n", printable(args[2]).c_str());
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
  if (!line || (args[2] != line->group && args[2] != drivers_last_word(text))) {
    std::fprintf(err,
                 "artpull: %s holds \"%s\", not a line \"[MARK] GROUP\" for %s; left as it is\n",
                 kExchange, printable(text).c_str(), printable(args[2]).c_str());
    return kRefused;
  }
  const std::string& group = line->group;

  Job job{settings, *where, group, err, label, {}};
  job.progress.group = group;
  if (err == stderr && files::stderr_is_terminal()) job.progress.to = err;
  State st;
  st.mark = line->mark;
  std::string failure;
  bool complete = false;
  try {
    fetch(job, st);
    complete = true;
  } catch (const Fault& f) {
    failure = f.what;
  }
  clear(job.progress);

  // The articles reach the disk before the mark that counts them does.
  if (st.mark && format_group_line(*st.mark, group) != bytes &&
      (complete || st.mark != line->mark)) {
    try {
      if (st.fetched > 0 && job.settings.sync) files::sync_all();
      write_exchange(format_group_line(*st.mark, group));
    } catch (const Fault& f) {
      failure = f.what + "; " + kExchange + " left as it was";
      complete = false;
      st.mark = line->mark;
    }
  }
  if (!failure.empty())
    std::fprintf(err, "artpull: %s %s: %s\n", label.c_str(), group.c_str(),
                 printable(failure).c_str());
  std::fprintf(err, "%s: %llu article%s, mark %s\n", group.c_str(),
               static_cast<unsigned long long>(st.fetched), st.fetched == 1 ? "" : "s",
               st.mark ? std::to_string(*st.mark).c_str() : "none");
  return complete ? kDone : kFailed;
}

}  // namespace artpull
