// tolvera2: fetches the news of several servers, named by server lines in the
// group list, through a fetcher program given by path, and batches the
// articles the fetcher leaves.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/batch.h"
#include "common/command_line.h"
#include "common/explain.h"
#include "common/run.h"
#include "common/text_rules.h"
#include "common/utf8_args.h"
#include "common/work.h"
#include "platform/platform.h"
#include "tolvera2/settings.h"

namespace {

constexpr char kServerKey[] = "SERVER=";
constexpr std::size_t kServerKeyLen = sizeof kServerKey - 1;
// Exit statuses besides a run-time error's number.
constexpr int kStatusDone = 0;         // completed (a key stop too), and every fetch ended well
constexpr int kStatusFetchFailed = 1;  // completed, but a fetch failed
constexpr int kStatusBreak = 255;
constexpr int kErrDiskFull = 101;
constexpr int kErrDevice = 150;
constexpr int kErrHeapOverflow = 203;
// Dots are gathered for at most this long: the same dots, in far fewer writes.
constexpr auto kGatherFor = std::chrono::milliseconds(100);
// A look for a break costs a system call and an article a few microseconds:
// at the dots, the break is looked for this often (and with every write).
constexpr auto kBreakLookEvery = std::chrono::milliseconds(1);
using Clock = std::chrono::steady_clock;
constexpr const work::LineRules& kRules = tolvera2::kLines;

struct Interrupted {};  // Ctrl-Break seen at a display output

struct Run {
  std::string program;
  work::WorkRun work;
  std::string server;
  work::File new_list;
  work::Batch batch;
  plat::Keyboard kb;
  plat::Fd display = plat::kStdout;
  bool display_is_terminal = false;
  bool fetch_failed = false;
  bool start_failure_told = false;
  bool line_ends_told = false;  // the list's LF line ends were named on standard error
  std::vector<plat::FileId> exclude;
  std::size_t held_dots = 0;  // shown dots not written yet
  Clock::time_point last_dots;
  Clock::time_point last_break_look;  // at a dot
};

// ---- the display ---------------------------------------------------------------

void flush_dots(Run& r) {
  if (r.held_dots == 0) return;
  plat::show(r.display, std::string(r.held_dots, '.'));
  r.held_dots = 0;
  r.last_dots = Clock::now();
}

void show_break(Run& r) {
  flush_dots(r);
  plat::key_flush(r.kb);
  plat::show(r.display, "^C\n");
}

// Every display output is where a Ctrl-Break takes effect.
void check_break(Run& r) {
  if (plat::take_break() == plat::Signal::kNone) return;
  show_break(r);
  throw Interrupted{};
}

void display(Run& r, const std::string& text) {
  flush_dots(r);
  plat::show(r.display, text);
  check_break(r);
}

// A dot before each article, at once when none was written for a while and
// else with those that follow; a break takes effect at a dot at most a
// millisecond after it came.
struct Dots : work::BatchSteps {
  Run& r;
  explicit Dots(Run& run) : r(run) {}
  void before_append() override {
    ++r.held_dots;
    const Clock::time_point now = Clock::now();
    if (now - r.last_dots >= kGatherFor) flush_dots(r);
    if (now - r.last_break_look < kBreakLookEvery) return;
    r.last_break_look = now;
    check_break(r);
  }
};

// ---- the flow --------------------------------------------------------------------

void read_command_line(Run& r, int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '\0') words.push_back(argv[i]);
  if (!words.empty()) r.program = words[0];
  if (words.size() == 2) r.work.list_name = words[1];
}

void open_console(Run& r) {
  plat::keyboard_open_tty(r.kb, tolvera2::kKeyMode);
  if (r.kb.screen != plat::kNoFd) {
    r.display = r.kb.screen;
    r.display_is_terminal = true;
  } else {
    r.display = plat::kStdout;
    r.display_is_terminal = plat::is_terminal(plat::kStdout);
  }
}

void start_up(Run& r) {
  work::begin_run(r.work, tolvera2::kShape);
  r.exclude = r.work.not_articles;
  work::open_or_fail(r.new_list, work::kNewList, plat::Access::kWriteOnly,
                     {.truncate = true, .no_follow = true, .append = true}, work::Op::kCreate);
  work::open_batch(r.batch, tolvera2::kOpening);
  // The fetcher may live in the news directory; it is no article.
  plat::Stat program;
  if (!r.program.empty() && plat::stat_follow(r.program, program) == 0 && program.id.valid)
    r.exclude.push_back(program.id);
}

bool is_server_line(const std::string& line, std::size_t& value_at) {
  std::size_t at = work::upper_ascii(line).find(kServerKey);
  if (at == std::string::npos) return false;
  value_at = at + kServerKeyLen;
  return true;
}

// What keeps a program from starting, in words.
std::string start_failure_reason(int err, const std::string& program) {
  using plat::ErrorClass;
  std::string reason = "cannot be started";
  if (plat::start_lacked_memory(err)) {
    reason = "not enough memory or processes";
  } else {
    switch (plat::classify(err, program)) {
      case ErrorClass::kNotFound:
        reason = "no such file";
        break;
      case ErrorClass::kPathNotFound:
        reason = "no such directory on its path";
        break;
      case ErrorClass::kDenied:
      case ErrorClass::kConflict:
        reason = "permission denied";
        break;
      case ErrorClass::kBadName:
        reason = "not a valid file name";
        break;
      case ErrorClass::kTooManyFiles:
        reason = "too many open files";
        break;
      default:
        break;
    }
  }
  return reason + " (system error " + std::to_string(err) + ")";
}

// Said once per run, at the first start that fails (mostly the first group):
// the run goes on, and its exit status says that a fetch failed.
void tell_start_failure(Run& r, int err) {
  if (r.start_failure_told) return;
  r.start_failure_told = true;
  plat::show(plat::kStderr, "tolvera2: cannot start " + r.program + ": " +
                                start_failure_reason(err, r.program) + "\n");
}

work::Teller teller(const Run& r) {
  return {.program = "tolvera2", .list_name = r.work.list_name};
}

// Without a program every start fails: the run goes through the list
// keeping each line as it was, and its exit status says that fetches failed.
void tell_no_fetcher(Run& r) {
  r.fetch_failed = true;
  if (r.start_failure_told) return;
  r.start_failure_told = true;
  plat::show(plat::kStderr, work::explain(teller(r), work::Notice::kNoFetcher));
}

// The tail is never cut: a cut one reached the fetcher as a wrong group or
// server name.
void fetch_group(Run& r, const std::string& line) {
  const std::string tail = r.server + " " + text::last_word(line);
  display(r, (r.display_is_terminal ? text::shown_safely(tail) : tail) + "\n");
  if (r.program.empty()) return tell_no_fetcher(r);
  plat::keyboard_suspend(r.kb);
  plat::Ended ended = plat::Ended::kFailure;
  const int err = plat::run_with_tail(r.program, tail, ended);
  // Neither a start failure nor the status changes the flow; the run's exit
  // status tells.
  if (err || ended != plat::Ended::kSuccess) r.fetch_failed = true;
  plat::keyboard_resume(r.kb);
  if (err) tell_start_failure(r, err);
}

void batch_group(Run& r) {
  display(r, "\n");
  Dots dots(r);
  work::batch_articles(r.batch, tolvera2::batching(dots), r.exclude);
  display(r, "\n");
}

void group_loop(Run& r) {
  while (!work::at_end(r.work.list) && !plat::key_waiting(r.kb)) {
    work::File exchange;
    work::create_exchange(exchange);
    std::string line = work::read_line(r.work.list, kRules);
    std::size_t value_at = 0;
    if (is_server_line(line, value_at)) {
      r.server = line.substr(value_at);
      work::write_line(r.new_list, line);
      line = work::read_line(r.work.list, kRules);  // a group line, whatever it holds
    }
    work::finish_hand_over(exchange, line);
    fetch_group(r, line);
    work::write_line(r.new_list, work::read_back(kRules));
    batch_group(r);
  }
}

// The groups not fetched pass into the new list as they stand.
void stop_path(Run& r) {
  if (plat::key_waiting(r.kb)) {
    plat::key_take(r.kb);
    check_break(r);
  }
  while (!work::at_end(r.work.list))
    work::write_line(r.new_list, work::read_line(r.work.list, kRules));
}

void final_steps(Run& r) {
  work::close_batch(r.batch);
  work::close(r.new_list);
  work::end_run(r.work, tolvera2::kShape);
}

// ---- --help and --version ---------------------------------------------------------

constexpr char kUsage[] =
    "usage: tolvera2 [PROGRAM [LIST]]\n"
    "       tolvera2 --help | --version\n"
    "\n"
    "Fetches the news of the servers named in the group list LIST (default\n"
    "groups.id, CR LF line ends) in the current directory: a line holding\n"
    "SERVER=NAME sets the server for the groups after it; for every group line\n"
    "it runs PROGRAM (a path, no PATH search, no shell) with the server and the\n"
    "line's last word, keeps the line the program leaves in group.id, and\n"
    "appends every article file it leaves to news.dmp in rnews format. Without\n"
    "PROGRAM nothing is fetched: the lines are kept, the articles there batched,\n"
    "and the run ends with status 1. A key stops the run before the next group.\n"
    "One run per directory at a time.\n"
    "\n"
    "Exit status: 0 done, 1 done but a fetch failed, 255 broken off by a signal,\n"
    "otherwise the number of the run-time error. See tolvera2(1).\n";

int answer(cli::Asked asked) {
  plat::show(plat::kStdout, cli::answer_to(asked, kUsage, "tolvera2", TOLVERA_VERSION));
  return kStatusDone;
}

// ---- failures ----------------------------------------------------------------------

int error_number(const work::Failure& f) {
  using plat::ErrorClass;
  if (f.cause == work::Cause::kUnexpected) return kErrHeapOverflow;
  switch (plat::classify(f.err, f.name)) {
    case ErrorClass::kNotFound:
      return 2;
    case ErrorClass::kPathNotFound:
    case ErrorClass::kBadName:
      return 3;
    case ErrorClass::kTooManyFiles:
      return 4;
    case ErrorClass::kReadOnlyMedium:
    case ErrorClass::kNotReady:
    case ErrorClass::kUnknownMedium:
    case ErrorClass::kDeviceFault:
      return kErrDevice + plat::device_code(f.err);
    case ErrorClass::kDiskFull:
      return kErrDiskFull;
    case ErrorClass::kDenied:
    case ErrorClass::kConflict:
    case ErrorClass::kOther:
      break;
  }
  return 5;
}

// A list with LF line ends reads as one line, mostly a server line, and
// the run completes without fetching a group: only these words say so.
void tell_list_line_ends(Run& r) {
  if (!r.work.list.lf_line_ends || r.line_ends_told) return;
  r.line_ends_told = true;
  plat::show(plat::kStderr, work::explain(teller(r), work::Notice::kLfList));
}

int report_failure(Run& r, const work::Failure& f) {
  flush_dots(r);
  int number = error_number(f);
  char buf[64];
  std::snprintf(buf, sizeof buf, "Runtime error %03d at %04X:%04X.\n", number, 1u,
                static_cast<unsigned>(f.op));
  plat::show(plat::kStdout, buf);
  plat::show(plat::kStderr, work::explain(teller(r), f));
  tell_list_line_ends(r);
  return number;
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
  cli::Utf8Args args(raw_argc, raw_argv);
  const int argc = args.argc();
  char** argv = args.argv();
  plat::ensure_std_streams();
  if (const cli::Asked asked = cli::what_is_asked(argc, argv); asked != cli::Asked::kRun)
    return answer(asked);
  const int signals_err = plat::init_process();
  Run r;
  read_command_line(r, argc, argv);
  open_console(r);
  int status = kStatusDone;
  try {
    // A run that could not take its signals over could not stop cleanly: it
    // ends before it starts, as at anything else nobody foresaw.
    if (signals_err) work::fail(work::Cause::kUnexpected, signals_err, work::Op::kNone, "");
    start_up(r);
    group_loop(r);
    stop_path(r);
    tell_list_line_ends(r);
    final_steps(r);
    status = r.fetch_failed ? kStatusFetchFailed : kStatusDone;
  } catch (const work::Failure& f) {
    // A break that ended a call which waited acts as at a display output.
    if (f.cause == work::Cause::kBreak) {
      plat::take_break();
      show_break(r);
      status = kStatusBreak;
    } else {
      status = report_failure(r, f);
    }
  } catch (const Interrupted&) {
    status = kStatusBreak;
  } catch (...) {
    // Out of memory, or anything else not foreseen: the run-time error of a
    // heap overflow, never an abort with the terminal left in key mode.
    status = report_failure(r, work::failure(work::Cause::kUnexpected, 0, work::Op::kNone, ""));
  }
  plat::keyboard_release(r.kb);
  return status;
}
