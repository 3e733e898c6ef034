// tolvera2: fetches the news of several servers, named by server lines in the
// group list, through a fetcher program given by path, and batches the
// articles the fetcher leaves.
#include <cstdio>
#include <string>
#include <vector>

#include "common/display_text.h"
#include "common/run.h"
#include "common/work.h"
#include "platform/platform.h"

namespace {

constexpr char kServerKey[] = "SERVER=";
constexpr std::size_t kServerKeyLen = sizeof kServerKey - 1;
constexpr std::size_t kMaxText = 255;
// Exit statuses besides a run-time error's number.
constexpr int kStatusDone = 0;         // completed (a key stop too), and every fetch ended well
constexpr int kStatusFetchFailed = 1;  // completed, but a fetch failed
constexpr int kStatusBreak = 255;
constexpr int kErrShortWrite = 101;
constexpr int kErrDevice = 150;
constexpr int kErrHeapOverflow = 203;
constexpr const work::LineRules& kRules = work::kTolvera2Lines;
constexpr work::RunShape kShape{.left_over = work::LeftOverNewList::kRemoveQuietly,
                                .exchange_at_end = work::ExchangeAtEnd::kMayBeGone};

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
  std::vector<plat::FileId> exclude;
};

// ---- the display ---------------------------------------------------------------

// Every display output is where a Ctrl-Break takes effect.
void check_break(Run& r) {
  if (plat::take_break() == plat::Signal::kNone) return;
  plat::key_flush(r.kb);
  plat::show(r.display, "^C\n");
  throw Interrupted{};
}

void display(Run& r, const std::string& text) {
  plat::show(r.display, text);
  check_break(r);
}

void show_dot(void* ctx) {
  display(*static_cast<Run*>(ctx), ".");
}

// ---- the flow --------------------------------------------------------------------

void read_command_line(Run& r, int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '\0') words.push_back(argv[i]);
  if (!words.empty()) r.program = words[0];
  if (words.size() == 2) r.work.list_name = words[1];
}

void open_console(Run& r) {
  plat::keyboard_open_tty(r.kb, plat::KeyMode::kTolvera2);
  if (r.kb.screen != plat::kNoFd) {
    r.display = r.kb.screen;
    r.display_is_terminal = true;
  } else {
    r.display = plat::kStdout;
    r.display_is_terminal = plat::is_terminal(plat::kStdout);
  }
}

void start_up(Run& r) {
  work::begin_run(r.work, kShape);
  r.exclude = r.work.not_articles;
  plat::OpenFlags flags;
  flags.truncate = true;
  flags.append = true;
  flags.no_follow = true;
  work::open_or_fail(r.new_list, work::kNewList, plat::Access::kWriteOnly, flags,
                     work::Op::kCreate);
  work::open_batch(r.batch, {false, true});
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

void fetch_group(Run& r, const std::string& line) {
  std::string tail = (r.server + " " + work::last_word(line)).substr(0, kMaxText);
  display(r, (r.display_is_terminal ? text::shown_safely(tail) : tail) + "\n");
  plat::keyboard_suspend(r.kb);
  plat::Ended ended = plat::Ended::kFailure;
  const int err = plat::run_with_tail(r.program, tail, ended);
  // Neither a start failure nor the status changes the flow; the run's exit
  // status tells. Without a program the run only batches: nothing failed.
  if (!r.program.empty() && (err || ended != plat::Ended::kSuccess)) r.fetch_failed = true;
  plat::keyboard_resume(r.kb);
}

void batch_group(Run& r) {
  display(r, "\n");
  work::Batching how{false, true, show_dot, nullptr, nullptr, &r};
  work::batch_articles(r.batch, how, r.exclude);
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
  work::end_run(r.work, kShape);
}

// ---- failures ----------------------------------------------------------------------

int error_number(const work::Failure& f) {
  using plat::ErrorClass;
  if (f.cause == work::Cause::kShortWrite) return kErrShortWrite;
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
      return kErrShortWrite;
    case ErrorClass::kDenied:
    case ErrorClass::kConflict:
    case ErrorClass::kOther:
      break;
  }
  return 5;
}

int report_failure(const work::Failure& f) {
  int number = error_number(f);
  char buf[64];
  std::snprintf(buf, sizeof buf, "Runtime error %03d at %04X:%04X.\n", number, 1u,
                static_cast<unsigned>(f.op));
  plat::show(plat::kStdout, buf);
  return number;
}

}  // namespace

int main(int argc, char** argv) {
  plat::ensure_std_streams();
  plat::init_process();
  Run r;
  read_command_line(r, argc, argv);
  open_console(r);
  int status = kStatusDone;
  try {
    start_up(r);
    group_loop(r);
    stop_path(r);
    final_steps(r);
    status = r.fetch_failed ? kStatusFetchFailed : kStatusDone;
  } catch (const work::Failure& f) {
    status = report_failure(f);
  } catch (const Interrupted&) {
    status = kStatusBreak;
  } catch (...) {
    // Out of memory, or anything else not foreseen: the run-time error of a
    // heap overflow, never an abort with the terminal left in key mode.
    status = report_failure(work::failure(work::Cause::kUnexpected, 0, work::Op::kNone, ""));
  }
  plat::keyboard_release(r.kb);
  return status;
}
