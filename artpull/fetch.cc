// The flow of one run: read the group line, talk to the server, write each
// article under its final name only when complete, and leave the line with
// the mark of the last article that is safely on disk.
#include "artpull/fetch.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "artpull/article_file.h"
#include "artpull/choose.h"
#include "artpull/connection_settings.h"
#include "artpull/exchange.h"
#include "artpull/fault.h"
#include "artpull/files.h"
#include "artpull/job.h"
#include "artpull/keeper.h"
#include "artpull/login.h"
#include "artpull/net.h"
#include "artpull/opening.h"
#include "artpull/passed.h"
#include "artpull/plan.h"
#include "artpull/rules.h"
#include "artpull/session.h"
#include "artpull/stop.h"
#include "artpull/window.h"
#include "common/text_rules.h"

namespace artpull {
namespace {

// What of an article above ARTPULL_MAX_ARTICLE is read and thrown away to
// reach the next answer; past it the connection is given up.
constexpr std::uint64_t kMaxDiscard = std::uint64_t{256} << 20;
// The group line is rewritten during a long fetch, so that a killed run
// loses little.
constexpr std::uint64_t kCheckpointArticles = 500;
constexpr auto kCheckpointEvery = std::chrono::seconds(3);
constexpr std::uint64_t kStopCheckEvery = 64;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);
// A keeper busy with another call is not waited for longer than this.
constexpr auto kKeeperWelcome = std::chrono::seconds(1);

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

// The articles reach the disk before the mark that counts them does.
void save_line(Job& job, State& st) {
  if (st.fetched > st.fetched_at_save && job.sync_articles) {
    if (int err = files::sync_all())
      fault("cannot sync the articles to disk: " + files::describe(err));
  }
  settle_passed(job, st);
  bool in_place = false;
  try {
    write_exchange(format_group_line(*st.mark, job.group), in_place);
  } catch (const Fault& f) {
    if (!in_place) throw;
    st.saved = st.mark;
    st.line_rewritten = true;
    fault(f.what + "; " + kExchange + " holds the new line, mark " + std::to_string(*st.mark) +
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

// Writes the article that follows a 220 into its file, unless it is larger
// than the limit; false when it was skipped.
bool take_article(Job& job, Session& s, State& st, std::uint64_t n) {
  const std::uint64_t limit = job.settings.max_article;
  s.doing.article(Doing::Article::kReading, n);
  ArticleFile a;
  begin_article(a, n);
  std::uint64_t size = 0, thrown_away = 0;
  s.read_block([&](const char* data, std::size_t len) {
    size += len;
    if (limit == 0 || size <= limit) {
      if (int err = files::write_all(a.fd, data, len))
        fault("cannot write article " + std::to_string(n) + ": " + files::describe(err));
      return;
    }
    a.give_up();
    thrown_away += len;
    if (thrown_away > kMaxDiscard) {
      st.mark = n;
      fault("article " + std::to_string(n) + " goes on past " +
            std::to_string(limit + kMaxDiscard) + " bytes; skipped, and the connection given up");
    }
  });
  if (limit != 0 && size > limit) {
    std::fprintf(job.err,
                 "%s: article %llu is larger than ARTPULL_MAX_ARTICLE (%llu bytes); skipped\n",
                 job.speaker().c_str(), static_cast<unsigned long long>(n),
                 static_cast<unsigned long long>(limit));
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

// ARTICLE requests go out ahead of the answers, at most a window in flight,
// so that the server never waits for the client; the answers come back in
// order, and each one settles its number before the mark moves over it. The
// loop counts requests, so no number can wrap around.
void pull(Job& job, Session& s, const Numbers& numbers, State& st, const Stretch& at) {
  const std::uint64_t total = numbers.count();
  std::uint64_t next_send = std::min(at.in_flight, total);
  std::uint64_t next_take = 0;
  Window window = start_window({.size = job.settings.window,
                                .most = job.settings.window_max,
                                .use = job.settings.window_use,
                                .wanted = total});
  while (next_take < total) {
    // Waits see a stop at once; a stream that never waits is looked at now and then.
    if (next_take % kStopCheckEvery == 0 && stop_requested()) fault("interrupted");
    // Topped up by half a window at a time, so that requests leave in a
    // few large writes rather than one small write per answer.
    if (next_send - next_take <= window.size / 2) {
      const std::uint64_t first = next_send;
      while (next_send < total && next_send - next_take < window.size)
        s.queue("ARTICLE " + std::to_string(numbers.at(next_send++)));
      s.send_pending();
      note_flight(window, {.first = first, .end = next_send, .sent = net::Clock::now()});
    }
    const std::uint64_t n = numbers.at(next_take);
    s.doing.article(Doing::Article::kWaitingFor, n);
    std::string reply = s.read_reply();
    note_answer(window, {.index = next_take, .read = net::Clock::now()});
    int code = code_of(reply);
    if (code == 220) {
      if (field(reply, 0) != n)
        fault("the server answered ARTICLE " + std::to_string(n) + " with " +
              text::shown_safely(reply));
      if (take_article(job, s, st, n)) ++st.fetched;
    } else if (code == 480) {
      drain(s, next_send - next_take - 1);
      authenticate(s, job.settings, job.where.host);
      select_group(job, s, st.mark, Ahead{});
      next_send = next_take;
      continue;
    } else if (code != 423 && code != 430) {
      unexpected("ARTICLE " + std::to_string(n), reply);
    }
    st.mark = n;
    ++next_take;
    checkpoint(job, st);
    show(job.progress, at.shown_before + next_take, at.shown_total ? at.shown_total : total);
  }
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

// The group over an open session, up to the last answer owed.
void fetch_group(Job& job, Session& s, State& st) {
  const Ahead ahead = requests_ahead(job, st.mark);
  Plan p = select_group(job, s, st.mark, ahead);
  if (p.renumbered) report_renumbered(job, st.mark, p.mark_after);
  if (job.rules.any()) {
    Choice c = choose(job, s, st.mark, p, ahead);
    start_passing(st, std::move(c.passed));
    pull(job, s, c.wanted, st, {});
  } else {
    pull_plan(job, s, st, p, ahead);
  }
  st.mark = p.mark_after;
  clear(job.progress);
}

// Calls share a keeper only when they would make the same connection: the
// same server and port, the same way to TLS and trust, the same login.
std::string server_identity(const net::Endpoint& where, const Settings& settings) {
  return where.host + "\n" + std::to_string(where.port) + "\n" + (where.tls ? "nntps" : "nntp") +
         "\n" + std::to_string(static_cast<int>(settings.tls)) + "\n" + settings.ca_file + "\n" +
         settings.netrc + "\n" + login_name(settings, where.host);
}

std::string server_identity(const Job& job) {
  return server_identity(job.where, job.settings);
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
    if (stop_requested()) throw;
    job.server.caps = {};
    job.server.caps_due = true;
    job.server.reader_mode_asked = false;
    return false;
  }
  quit(s);  // the keeper's sign that this call is done
  return true;
}

#ifndef _WIN32
// A connection that owes nothing goes to a keeper for the next call,
// instead of QUIT.
bool leave_to_keeper(const Job& job, Session& s, const keeper::Place& place,
                     const std::string& identity) {
  if (!s.owes_nothing()) return false;
  return keeper::hand_over(place, s.conn, identity, job.where.host,
                           {.idle = job.settings.keep, .quiet_server = job.settings.timeout});
}
#endif

// The keepers' place, when this call is to use one; a place that another
// user could change is refused, and said so.
bool keeping_place(const Job& job, keeper::Place& place) {
  if (job.settings.keep.count() == 0) return false;
  keeper::find_place(place);
  if (!place.refused.empty())
    std::fprintf(job.err, "%s: no keeper: %s; this call connects on its own\n",
                 job.speaker().c_str(), text::shown_safely(place.refused).c_str());
  return place.dir >= 0;
}

#ifdef _WIN32
// The server as a keeper is told it, to find the same endpoint again.
std::string server_argument(const net::Endpoint& where) {
  const bool v6 = where.host.find(':') != std::string::npos;
  return (where.tls ? "nntps://" : "") + (v6 ? "[" + where.host + "]" : where.host) + ":" +
         std::to_string(where.port);
}
#endif

void fetch(Job& job, State& st) {
  keeper::Place place;
  const bool keeping = keeping_place(job, place);
  const std::string identity = keeping ? server_identity(job) : "";
  if (keeping && fetch_kept(job, st, place, identity)) return;
  Session s;
  open_session(s, job.dial(), job.server);
  fetch_group(job, s, st);
#ifdef _WIN32
  quit(s);
  // A keeper logs in nowhere: a server that wants a login is met directly.
  if (keeping && !s.authenticated)
    keeper::start_keeper(place, identity, server_argument(job.where),
                         {{.name = kNetrcRow<Settings>.spec.name, .value = job.settings.netrc},
                          {.name = kCaFileRow<Settings>.spec.name, .value = job.settings.ca_file}},
                         job.settings.connect_timeout + 2 * job.settings.timeout);
#else
  if (!keeping || !leave_to_keeper(job, s, place, identity)) quit(s);
#endif
}

// What the call was asked, once its arguments and the group line agree:
// the directory is held, and the line as it was read.
struct Call {
  net::Endpoint where;
  std::string label;  // the server as the call named it, shown safely
  std::string bytes;  // the exchange file as it was read
  GroupLine line;
  files::Marks marks = files::Marks::kOurs;
  files::HeldLock held;
  std::vector<rules::Rule> rules;
};

enum class CallIs { kToFetch, kRefused, kParked };

// A parked group or a comment in the group list: nothing is asked, and the
// line stays as it is, whatever word a driver took from it.
bool line_is_parked(const std::vector<std::string>& args) {
  if (args.size() != 2 && args.size() != 3) return false;
  std::string bytes;
  if (read_exchange(bytes)) return false;
  return parked_group_line(first_line(bytes));
}

// The call of a group to fetch.
bool read_call_to_fetch(const std::vector<std::string>& args, std::FILE* err, Call& call) {
  if (args.size() < 3 || args[2].empty()) {
    if (auto line = line_ending_in_a_blank()) {
      std::fprintf(err,
                   "artpull: no group given: the group line \"%s\" in %s ends in a blank or a "
                   "tab; remove what follows the group name on that line of the group list\n",
                   text::shown_safely(*line).c_str(), kExchange);
      return false;
    }
  }
  if (args.size() != 3) {
    std::fprintf(err, "usage: artpull SERVER GROUP  (the group line is read from %s)\n", kExchange);
    return false;
  }
  call.label = text::shown_safely(args[1]);
  auto where = parse_server(args[1]);
  if (!where) {
    std::fprintf(err, "artpull: %s is not a server (host, host:port or nntps://host[:port])\n",
                 call.label.c_str());
    return false;
  }
  call.where = *where;
  if (!valid_group(args[2])) {
    std::fprintf(err, "artpull: %s is not a group name\n", text::shown_safely(args[2]).c_str());
    return false;
  }
  // Before anything is read or written: a call started by hand in a
  // directory where a run is going on would work on that run's files.
  if (int e = files::take_work_dir(call.held.lock, call.marks)) {
    std::fprintf(err, "artpull: %s; nothing done\n",
                 e == files::kHeldByAnotherRun
                     ? files::describe(e).c_str()
                     : ("cannot lock this directory: " + files::describe(e)).c_str());
    return false;
  }
  if (int e = read_exchange(call.bytes)) {
    std::fprintf(err, "artpull: cannot read %s: %s\n", kExchange, files::describe(e).c_str());
    return false;
  }
  const std::string_view text = first_line(call.bytes);
  auto line = parse_group_line(text);
  // The drivers pass the line's last word, so a line of the group alone
  // gives the group less its first character.
  if (!line || (args[2] != line->group && args[2] != text::last_word(text))) {
    std::fprintf(err,
                 "artpull: %s holds \"%s\", not a line \"[MARK] GROUP\" for %s; left as it is\n",
                 kExchange, text::shown_safely(text).c_str(), text::shown_safely(args[2]).c_str());
    return false;
  }
  call.line = std::move(*line);
  return true;
}

// Reads the call: arguments, the directory's lock, the group line, unless
// the line is parked. A refusal is said on `err`, and nothing is touched.
CallIs read_call(const std::vector<std::string>& args, std::FILE* err, Call& call) {
  if (line_is_parked(args)) return CallIs::kParked;
  if (!read_call_to_fetch(args, err, call)) return CallIs::kRefused;
  return CallIs::kToFetch;
}

// The mark of the last article safely on disk goes into the exchange file,
// unless the file holds it already; a line that holds more than the mark
// and the group is written back alone. A failure is added to `failure`.
void settle_line(Job& job, State& st, const Call& call, bool& complete, std::string& failure) {
  const bool line_differs =
      st.mark && (st.line_rewritten ? st.mark != st.saved
                                    : format_group_line(*st.mark, job.group) != call.bytes);
  if (!line_differs || (!complete && st.mark == call.line.mark)) return;
  try {
    save_line(job, st);
  } catch (const Fault& f) {
    failure = f.what;
    if (st.saved != st.mark)
      failure += st.line_rewritten ? "; " + std::string(kExchange) + " keeps mark " +
                                         std::to_string(*st.saved) + " of the last checkpoint"
                                   : "; " + std::string(kExchange) + " left as it was";
    complete = false;
  }
}

void report(const Job& job, const State& st, const std::string& failure) {
  const std::string shown_group = text::shown_safely(job.group);
  if (!failure.empty())
    std::fprintf(job.err, "%s: %s\n", job.speaker().c_str(), text::shown_safely(failure).c_str());
  if (!st.log_failure.empty())
    std::fprintf(job.err, "%s: %s\n", job.speaker().c_str(), st.log_failure.c_str());
  std::fprintf(job.err, "%s: %llu article%s%s, mark %s\n", shown_group.c_str(),
               static_cast<unsigned long long>(st.fetched), st.fetched == 1 ? "" : "s",
               passed_summary(st).c_str(), st.saved ? std::to_string(*st.saved).c_str() : "none");
}

}  // namespace

#ifdef _WIN32
int keep(const std::string& server, std::uintptr_t ready, const Settings& settings) {
  const auto where = parse_server(server);
  if (!where || settings.keep.count() == 0) return kRefused;
  keeper::Place place;
  keeper::find_place(place);
  keeper::Listener listener;
  if (!keeper::listen_first(place, server_identity(*where, settings), listener)) return kDone;
  Session s;
  ServerFacts facts;
  try {
    open_session(s, {.settings = settings, .where = *where, .err = stderr, .speaker = "artpull"},
                 facts);
  } catch (const Fault&) {
    return kFailed;
  }
  keeper::say_ready(ready);
  keeper::serve(listener, s.conn, {.idle = settings.keep, .quiet_server = settings.timeout});
  return kDone;
}
#endif

int run(const std::vector<std::string>& args, const Settings& given, std::FILE* err) {
  Settings settings = given;
  std::string unsettled;
  if (int e = settle_setting_paths(settings, unsettled)) {
    std::fprintf(err, "artpull: cannot tell where %s is: %s\n",
                 text::shown_safely(unsettled).c_str(), files::describe(e).c_str());
    return kRefused;
  }
  Call call;
  switch (read_call(args, err, call)) {
    case CallIs::kParked:
      return kDone;
    case CallIs::kRefused:
      return kRefused;
    case CallIs::kToFetch:
      break;
  }
  remove_left_overs();

  const bool sync_articles =
      settings.sync == SyncArticles::kAlways ||
      (settings.sync == SyncArticles::kWhereMarksAreOurs && call.marks == files::Marks::kOurs);
  Job job{.settings = settings,
          .sync_articles = sync_articles,
          .where = call.where,
          .group = call.line.group,
          .err = err,
          .label = call.label,
          .progress = {},
          .server = {},
          .rules = {},
          .now = {},
          .kill_log = -1,
          .overview_fallback = {},
          .overview_told = false};
  job.progress.group = job.group;
  if (err == stderr && files::stderr_is_terminal()) job.progress.to = err;
  if (!apply_rules(settings, err, job, call.rules)) return kRefused;
  State st;
  st.mark = st.saved = call.line.mark;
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
  settle_line(job, st, call, complete, failure);
  report(job, st, failure);
  close_kill_log(job);
  return complete && st.log_failure.empty() ? kDone : kFailed;
}

}  // namespace artpull
