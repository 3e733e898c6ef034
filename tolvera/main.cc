// tolvera: fetches the news of one server, group by group, through the
// command interpreter and the fetcher "artpull.exe", and batches the
// articles the fetcher leaves.
#include <chrono>
#include <cstdint>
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
#include "tolvera/settings.h"

namespace {

constexpr char kFetcher[] = "artpull.exe";
constexpr char kModule[] = "TOLVERA";
constexpr char kEscKey[] = "\x1b";  // the Esc key, as key_take gives it
constexpr unsigned char kEscByte = 27;
constexpr int kDefaultWidth = 80;
constexpr int kPromptPauseMs = 500;
// Counter output to a file or a pipe is gathered for at most this long: the
// same bytes in the same order, in far fewer writes.
constexpr auto kGatherFor = std::chrono::milliseconds(100);
// A look for a break costs a system call and an article a few microseconds:
// between articles, the break is looked for at most this often.
constexpr auto kBreakLookEvery = std::chrono::milliseconds(1);
using Clock = std::chrono::steady_clock;
// Exit statuses besides a failure report's error number.
constexpr int kStatusDone = 0;         // completed, and every fetch ended well
constexpr int kStatusFetchFailed = 1;  // completed, but a fetch failed
constexpr int kStatusStopped = 255;    // Esc, the end of redirected input, or a break
constexpr const work::LineRules& kRules = tolvera::kLines;

enum class Outcome { kGoOn, kDone, kEsc, kInputEnd, kBreak };

struct Run {
  work::WorkRun work;
  std::string server;
  std::int16_t counter = 0;
  plat::Keyboard kb;
  bool keys_from_stream = false;  // standard input is no terminal
  bool screen = false;            // standard output is a terminal
  int column = 0;
  bool first_batch = true;
  bool fetch_failed = false;
  bool line_ends_told = false;  // the list's LF line ends were named on standard error
  Outcome stop = Outcome::kGoOn;
  plat::Signal break_signal = plat::Signal::kNone;  // the break that stopped the run
  std::string held;                                 // counter output not written yet
  Clock::time_point last_write;                     // of counter output
  Clock::time_point last_break_look;                // between articles
  bool break_look_owed = false;                     // the last article's check did not look
};

// ---- the screen ----------------------------------------------------------------

void flush_out(Run& r) {
  if (r.held.empty()) return;
  plat::show(plat::kStdout, r.held);
  r.held.clear();
  r.last_write = Clock::now();
}

// A terminal shows each piece at once; anywhere else a piece goes at once
// when nothing was written for a while, or else with those that follow.
void write_out(Run& r, const std::string& text) {
  if (r.screen) return plat::show(plat::kStdout, text);
  r.held += text;
  if (Clock::now() - r.last_write >= kGatherFor) flush_out(r);
}

void show_piece(Run& r, const std::string& text) {
  if (r.screen) {
    int width = plat::terminal_width(plat::kStdout);
    if (width <= 0) width = kDefaultWidth;
    if (r.column + static_cast<int>(text.size()) > width) {
      write_out(r, "\n");
      r.column = 0;
    }
    r.column += static_cast<int>(text.size());
  }
  write_out(r, text);
}

void show_counter(Run& r) {
  int value = r.counter;
  std::string number = (value < 0 ? "-" : " ") + std::to_string(value < 0 ? -value : value) + " ";
  if (r.screen) plat::cursor_on(plat::kStdout);
  show_piece(r, number);
  show_piece(r, "   ");
  r.counter = static_cast<std::int16_t>(value + 1);
}

// ---- keys ----------------------------------------------------------------------

Outcome took_break(Run& r) {
  r.break_signal = plat::take_break();
  return r.break_signal == plat::Signal::kNone ? Outcome::kGoOn : Outcome::kBreak;
}

// A break is seen here too: the stream's read looks for one before it
// takes a byte; the terminal's poll does not, so it is asked first. Every
// check takes its byte of a redirected input, looked for a break or not.
Outcome esc_check(Run& r, plat::BreakLook look) {
  if (r.keys_from_stream) {
    unsigned char byte = 0;
    int got = plat::read_stream_byte(plat::kStdin, byte, look);
    if (got < 0) return took_break(r);
    if (got == 0) return Outcome::kInputEnd;
    return byte == kEscByte ? Outcome::kEsc : Outcome::kGoOn;
  }
  if (look == plat::BreakLook::kFirst && plat::break_pending()) return took_break(r);
  return plat::key_take(r.kb) == kEscKey ? Outcome::kEsc : Outcome::kGoOn;
}

// Between articles a break is looked for once a millisecond at most, still
// at once for a person; the checks between groups always look.
plat::BreakLook break_look_between_articles(Run& r) {
  const Clock::time_point now = Clock::now();
  r.break_look_owed = now - r.last_break_look < kBreakLookEvery;
  if (r.break_look_owed) return plat::BreakLook::kLeftToCaller;
  r.last_break_look = now;
  return plat::BreakLook::kFirst;
}

// The counter after each article, and an Esc check after it.
struct Progress : work::BatchSteps {
  Run& r;
  explicit Progress(Run& run) : r(run) {}
  void after_append() override { show_counter(r); }
  bool stop() override {
    const plat::BreakLook look = break_look_between_articles(r);
    r.stop = esc_check(r, look);
    // A break goes before an Esc or the input's end, as when it is looked for first.
    if (r.stop != Outcome::kGoOn && look == plat::BreakLook::kLeftToCaller && plat::break_pending())
      r.stop = took_break(r);
    return r.stop != Outcome::kGoOn;
  }
};

// ---- the flow --------------------------------------------------------------------

std::string command_tail(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) tail += (i > 1 ? " " : "") + std::string(argv[i]);
  return tail;
}

std::string prepare_server(const std::string& tail) {
  std::size_t start = tail.find_first_not_of(' ');
  return start == std::string::npos ? "" : work::upper_ascii(tail.substr(start));
}

void start_up(Run& r, const std::string& tail) {
  work::begin_run(r.work, tolvera::kShape);
  r.server = prepare_server(tail);
  if (r.server.empty()) {
    r.server = work::read_line(r.work.list, kRules);
    work::File out;
    work::open_or_fail(out, work::kNewList, plat::Access::kWriteOnly,
                       {.truncate = true, .no_follow = true}, work::Op::kCreate);
    work::write_line(out, r.server);
    work::close(out);
  }
}

void open_new_list(work::File& out) {
  work::open_or_fail(out, work::kNewList, plat::Access::kWriteOnly,
                     {.create = true, .no_follow = true, .append = true});
}

// An empty group line ends the group handling: it and every line after it
// pass into the new group list as they stand.
void copy_rest(Run& r, const std::string& line) {
  work::File out;
  open_new_list(out);
  work::write_line(out, line);
  while (!work::at_end(r.work.list)) work::write_line(out, work::read_line(r.work.list, kRules));
  work::close(out);
}

// Returns kBreak when the interpreter was ended by the keyboard's interrupt:
// the user's Ctrl-C was meant for the whole run.
Outcome run_fetcher(Run& r, const std::string& line) {
  const std::vector<std::string> words = plat::split_words(r.server + " " + text::last_word(line));
  if (!plat::command_fits(kFetcher, words))
    work::fail(work::Cause::kTooLong, 0, work::Op::kStart, kFetcher);
  // A word the interpreter would act on even in quotes is refused like an
  // overlong command: nothing is started.
  for (const std::string& w : words)
    if (!plat::command_word_passable(w))
      work::fail(work::Cause::kTooLong, 0, work::Op::kStart, kFetcher,
                 work::Detail::kUnpassableWord);
  std::string interpreter = plat::get_env("COMSPEC");
  if (interpreter.empty()) interpreter = plat::default_interpreter();

  plat::keyboard_suspend(r.kb);
  plat::Ended ended = plat::Ended::kFailure;
  int err = plat::run_command(interpreter, kFetcher, words, ended);
  plat::keyboard_resume(r.kb);
  if (err) work::fail(work::Cause::kStartFailed, err, work::Op::kStart, interpreter);
  if (ended != plat::Ended::kSuccess) r.fetch_failed = true;

  // The fetcher wrote on the same screen; where did it leave the cursor?
  r.column = 0;
  if (r.screen && !r.keys_from_stream && plat::same_file(plat::kStdin, plat::kStdout)) {
    int col = plat::cursor_column(r.kb, plat::kStdout);
    if (col > 0) r.column = col;
  }
  if (ended != plat::Ended::kInterrupted) return Outcome::kGoOn;
  plat::take_break();  // whatever else came meanwhile, this is the break
  r.break_signal = plat::Signal::kInterrupt;
  return Outcome::kBreak;
}

void read_back_into_new_list() {
  work::File out;
  open_new_list(out);
  work::write_line(out, work::read_back(kRules));
  work::close(out);
}

Outcome batch_group(Run& r) {
  work::Batch batch;
  work::open_batch(batch, tolvera::opening(r.first_batch));
  r.first_batch = false;
  Progress progress(r);
  r.break_look_owed = false;
  bool stopped = work::batch_articles(batch, tolvera::batching(progress), r.work.not_articles);
  // A break that came by the last article's check acts there, looked for or not.
  if (!stopped && r.break_look_owed && plat::break_pending()) {
    r.stop = took_break(r);
    stopped = r.stop != Outcome::kGoOn;
  }
  flush_out(r);
  if (stopped) return r.stop;
  work::close_batch(batch);
  return Outcome::kGoOn;
}

Outcome group_loop(Run& r) {
  for (;;) {
    work::File exchange;
    work::create_exchange(exchange);
    std::string line = work::read_line(r.work.list, kRules);
    work::finish_hand_over(exchange, line);
    if (line.empty()) {
      copy_rest(r, line);
      return Outcome::kDone;
    }
    if (Outcome o = esc_check(r, plat::BreakLook::kFirst); o != Outcome::kGoOn) return o;
    if (Outcome o = run_fetcher(r, line); o != Outcome::kGoOn) return o;
    if (Outcome o = esc_check(r, plat::BreakLook::kFirst); o != Outcome::kGoOn) return o;
    read_back_into_new_list();
    if (Outcome o = batch_group(r); o != Outcome::kGoOn) return o;
    if (work::at_end(r.work.list)) return Outcome::kDone;
  }
}

void final_steps(Run& r) {
  work::end_run(r.work, tolvera::kShape);
}

// ---- --help and --version ---------------------------------------------------------

constexpr char kUsage[] =
    "usage: tolvera [SERVER...]\n"
    "       tolvera --help | --version\n"
    "\n"
    "Fetches the news of one server group by group in the current directory: for\n"
    "each line of groups.id (CR LF line ends) it runs \"artpull.exe SERVER GROUP\"\n"
    "through ";
// The interpreter's variable and default, as this system names them, go
// between the two.
constexpr char kUsageTail[] =
    ", artpull.exe\n"
    "being found along PATH, keeps the line the fetcher leaves in group.id, and\n"
    "appends every article file it leaves to news.dmp in rnews format. SERVER is\n"
    "the arguments, upper-cased, or else the first line of groups.id. Esc, or the\n"
    "end of a redirected standard input, stops the run. One run per directory at\n"
    "a time.\n"
    "\n"
    "Exit status: 0 done, 1 done but a fetch failed, 255 stopped, otherwise the\n"
    "error number of the failure report. See tolvera(1).\n";

int answer(cli::Asked asked) {
  const std::string usage = kUsage + plat::interpreter_variable() + " (default " +
                            plat::default_interpreter() + ")" + kUsageTail;
  plat::show(plat::kStdout, cli::answer_to(asked, usage.c_str(), "tolvera", TOLVERA_VERSION));
  return kStatusDone;
}

// ---- failures ----------------------------------------------------------------------

// A report's message and the error number that is the run's exit status.
struct Message {
  int number;
  const char* text;
};

constexpr Message kBadCall{5, "Unzulässiger Funktionsaufruf"};
constexpr Message kNoMemory{7, "Speicherkapazität reicht nicht aus"};
constexpr Message kFileNotFound{53, "Datei nicht gefunden"};
constexpr Message kDeviceIo{57, "Geräte-E/A-Fehler"};
constexpr Message kDiskFull{61, "Diskette/Festplatte voll"};
constexpr Message kPastEnd{62, "Eingabe nach Dateiende"};
constexpr Message kBadName{64, "Unzulässiger Dateiname"};
constexpr Message kTooManyFiles{67, "Zu viele Dateien"};
constexpr Message kNotAllowed{70, "Zugriff nicht gestattet"};
constexpr Message kNotReady{71, "Diskette nicht bereit"};
constexpr Message kMediumError{72, "Datenträgerfehler"};
constexpr Message kAccessError{75, "Pfad-/Datei-Zugriffsfehler"};
constexpr Message kPathNotFound{76, "Pfad nicht gefunden"};

Message message_for(const work::Failure& f) {
  using plat::ErrorClass;
  switch (f.cause) {
    case work::Cause::kPastEnd:
      return kPastEnd;
    case work::Cause::kTooLong:
      return kBadCall;
    case work::Cause::kStartFailed:
      return plat::start_lacked_memory(f.err) ? kNoMemory : kBadCall;
    case work::Cause::kUnexpected:
      return kNoMemory;
    case work::Cause::kErrno:
    case work::Cause::kBreak:  // ended as a break (break_off), never reported
      break;
  }
  const ErrorClass c = plat::classify(f.err, f.name);
  if (f.path == work::OpenPath::kThroughFallback)
    return c == ErrorClass::kConflict ? kNotAllowed : kAccessError;
  switch (c) {
    case ErrorClass::kNotFound:
      return kFileNotFound;
    case ErrorClass::kPathNotFound:
      return kPathNotFound;
    case ErrorClass::kTooManyFiles:
      return kTooManyFiles;
    case ErrorClass::kConflict:
    case ErrorClass::kReadOnlyMedium:
      return kNotAllowed;
    case ErrorClass::kNotReady:
      return kNotReady;
    case ErrorClass::kUnknownMedium:
      return kMediumError;
    case ErrorClass::kDeviceFault:
      return kDeviceIo;
    case ErrorClass::kDiskFull:
      return kDiskFull;
    case ErrorClass::kBadName:
      return kBadName;
    case ErrorClass::kDenied:
    case ErrorClass::kOther:
      break;
  }
  return kAccessError;
}

std::string code_location(work::Op op) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X:%04X", 1u, static_cast<unsigned>(op));
  return buf;
}

void key_prompt(Run& r) {
  if (!plat::is_terminal(plat::kStdin) || !plat::is_terminal(plat::kStdout)) return;
  plat::show(plat::kStdout, "\nBeliebige Taste zum Fortsetzen drücken");
  plat::sleep_ms(kPromptPauseMs);
  plat::key_flush(r.kb);
  plat::key_wait(r.kb);
  plat::show(plat::kStdout, "\n");
}

void let_go(Run& r) {
  if (r.work.list.file.open()) plat::close_file(r.work.list.file.fd);
  r.work.list.file.fd = plat::kNoFd;
}

work::Teller teller(const Run& r) {
  return {.program = "tolvera", .list_name = r.work.list_name};
}

// A list with LF line ends can still make a run complete (as its server
// line, or as one group): the words then come at its end.
void tell_list_line_ends(Run& r) {
  if (!r.work.list.lf_line_ends || r.line_ends_told) return;
  r.line_ends_told = true;
  plat::show(plat::kStderr, work::explain(teller(r), work::Notice::kLfList));
}

int report_failure(Run& r, const work::Failure& f) {
  flush_out(r);
  const Message m = message_for(f);
  plat::show(plat::kStdout, std::string("\n") + m.text + " in Modul " + kModule + "  an Adresse " +
                                code_location(f.op) + "\n");
  let_go(r);
  key_prompt(r);
  // After the prompt's key: on a terminal the report and the prompt keep
  // their places, and the words stay on the screen as the run ends.
  plat::show(plat::kStderr, work::explain(teller(r), f));
  if (f.detail == work::Detail::kLfLineEnds) r.line_ends_told = true;
  tell_list_line_ends(r);
  return m.number;
}

void report_break(Run& r) {
  flush_out(r);
  plat::show(plat::kStdout, "\n*Unterbrochen*\n");
  let_go(r);
  // A service manager's stop or a closed terminal has nobody to press a key.
  if (r.break_signal == plat::Signal::kInterrupt) key_prompt(r);
}

// Without a terminal the run reads its keys from standard input, and a
// file or the null device there ends it at the first check: nothing says so
// on standard output, so standard error does.
void tell_input_ended(const Run& r) {
  plat::show(plat::kStderr, work::explain(teller(r), work::Notice::kInputEnded));
}

// A break that ended a call which waited: the run stops as at any break.
int break_off(Run& r) {
  took_break(r);
  report_break(r);
  return kStatusStopped;
}

int run(Run& r, const std::string& tail) {
  start_up(r, tail);
  const Outcome outcome = group_loop(r);
  tell_list_line_ends(r);
  switch (outcome) {
    case Outcome::kEsc:
      return kStatusStopped;
    case Outcome::kInputEnd:
      tell_input_ended(r);
      return kStatusStopped;
    case Outcome::kBreak:
      report_break(r);
      return kStatusStopped;
    case Outcome::kGoOn:
    case Outcome::kDone:
      break;
  }
  final_steps(r);
  return r.fetch_failed ? kStatusFetchFailed : kStatusDone;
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
  r.keys_from_stream = !plat::is_terminal(plat::kStdin);
  r.screen = plat::is_terminal(plat::kStdout);
  if (!r.keys_from_stream) plat::keyboard_attach(r.kb, plat::kStdin, tolvera::kKeyMode);
  int status = kStatusDone;
  try {
    // A run that could not take its signals over could not stop cleanly: it
    // ends before it starts, as at anything else nobody foresaw.
    if (signals_err) work::fail(work::Cause::kUnexpected, signals_err, work::Op::kNone, "");
    status = run(r, command_tail(argc, argv));
  } catch (const work::Failure& f) {
    status = f.cause == work::Cause::kBreak ? break_off(r) : report_failure(r, f);
  } catch (...) {
    // Out of memory (a huge line), or anything else not foreseen: a report
    // and an orderly end, never an abort with the terminal left in key mode.
    status = report_failure(r, work::failure(work::Cause::kUnexpected, 0, work::Op::kNone, ""));
  }
  flush_out(r);
  plat::keyboard_release(r.kb);
  return status;
}
