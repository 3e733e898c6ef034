// tolvera: fetches the news of one server, group by group, through the
// command interpreter and the fetcher "artpull.exe", and batches the
// articles the fetcher leaves.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/work.h"
#include "platform/platform.h"

namespace {

constexpr char kFetcher[] = "artpull.exe";
constexpr std::size_t kMaxCommand = 124;
constexpr char kModule[] = "TOLVERA";
constexpr char kEsc[] = "\x1b";
constexpr unsigned char kEscByte = 27;
constexpr int kDefaultWidth = 80;
constexpr int kPromptPauseMs = 500;
constexpr int kStatusDone = 0;
constexpr int kStatusEsc = 255;
constexpr const work::LineRules& kRules = work::kTolveraLines;

enum class Outcome { kGoOn, kDone, kEsc, kInputEnd, kBreak };

struct Run {
  work::TextReader list;
  std::string server;
  std::int16_t counter = 0;
  plat::Keyboard kb;
  bool keys_from_stream = false;  // standard input is no terminal
  bool screen = false;            // standard output is a terminal
  int column = 0;
  bool first_batch = true;
  Outcome stop = Outcome::kGoOn;
};

// ---- the screen ----------------------------------------------------------------

void show_piece(Run& r, const std::string& text) {
  if (r.screen) {
    int width = plat::terminal_width(plat::kStdout);
    if (width <= 0) width = kDefaultWidth;
    if (r.column + static_cast<int>(text.size()) > width) {
      plat::show(plat::kStdout, "\n");
      r.column = 0;
    }
    r.column += static_cast<int>(text.size());
  }
  plat::show(plat::kStdout, text);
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

Outcome esc_check(Run& r) {
  if (plat::break_pending()) return Outcome::kBreak;
  if (r.keys_from_stream) {
    unsigned char byte = 0;
    int got = plat::read_stream_byte(plat::kStdin, byte);
    if (got < 0 || plat::break_pending()) return Outcome::kBreak;
    if (got == 0) return Outcome::kInputEnd;
    return byte == kEscByte ? Outcome::kEsc : Outcome::kGoOn;
  }
  return plat::key_take(r.kb) == kEsc ? Outcome::kEsc : Outcome::kGoOn;
}

bool stop_check(void* ctx) {
  Run& r = *static_cast<Run*>(ctx);
  r.stop = esc_check(r);
  return r.stop != Outcome::kGoOn;
}

void progress_step(void* ctx) {
  show_counter(*static_cast<Run*>(ctx));
}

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
  if (work::exists(work::kNewList, true)) {
    if (int err = plat::remove_file(work::kNewList))
      work::fail_errno(err, work::Op::kRemove, work::kNewList);
  }
  work::open_text(r.list, work::kGroupList, false);
  r.server = prepare_server(tail);
  if (r.server.empty()) {
    r.server = work::read_line(r.list, kRules);
    work::File out;
    plat::OpenFlags flags;
    flags.truncate = true;
    flags.no_follow = true;
    work::open_or_fail(out, work::kNewList, plat::Access::kWriteOnly, flags, work::Op::kCreate);
    work::write_line(out, r.server);
    work::close(out);
  }
}

void open_new_list(work::File& out) {
  plat::OpenFlags flags;
  flags.create = true;
  flags.append = true;
  flags.no_follow = true;
  work::open_or_fail(out, work::kNewList, plat::Access::kWriteOnly, flags);
}

// An empty group line ends the group handling: it and every line after it
// pass into the new group list as they stand.
void copy_rest(Run& r, const std::string& line) {
  work::File out;
  open_new_list(out);
  work::write_line(out, line);
  while (!work::at_end(r.list)) work::write_line(out, work::read_line(r.list, kRules));
  work::close(out);
}

void run_fetcher(Run& r, const std::string& line) {
  const std::string args = r.server + " " + work::last_word(line);
  const std::string text = std::string(kFetcher) + " " + args;
  if (text.size() > kMaxCommand) work::fail(work::Cause::kTooLong, 0, work::Op::kStart, kFetcher);
  // A word the interpreter would act on even in quotes is refused like an
  // overlong command: nothing is started.
  const std::vector<std::string> words = plat::split_words(args);
  for (const std::string& w : words)
    if (!plat::command_word_passable(w))
      work::fail(work::Cause::kTooLong, 0, work::Op::kStart, kFetcher);
  std::string interpreter = plat::get_env("COMSPEC");
  if (interpreter.empty()) interpreter = plat::default_interpreter();

  plat::keyboard_suspend(r.kb);
  int err = plat::run_command(interpreter, kFetcher, words);
  plat::keyboard_resume(r.kb);
  if (err) work::fail(work::Cause::kStartFailed, err, work::Op::kStart, interpreter);

  // The fetcher wrote on the same screen; where did it leave the cursor?
  r.column = 0;
  if (r.screen && !r.keys_from_stream && plat::same_file(plat::kStdin, plat::kStdout)) {
    int col = plat::cursor_column(r.kb, plat::kStdout);
    if (col > 0) r.column = col;
  }
}

void read_back_into_new_list() {
  work::File out;
  open_new_list(out);
  work::write_line(out, work::read_back(kRules));
  work::close(out);
}

Outcome batch_group(Run& r) {
  work::Batch batch;
  work::open_batch(batch, {true, r.first_batch});
  r.first_batch = false;
  work::Batching how{true, false, nullptr, progress_step, stop_check, &r};
  if (work::batch_articles(batch, how, {})) return r.stop;
  work::close_batch(batch);
  return Outcome::kGoOn;
}

Outcome group_loop(Run& r) {
  for (;;) {
    work::File exchange;
    work::create_exchange(exchange);
    std::string line = work::read_line(r.list, kRules);
    work::finish_hand_over(exchange, line);
    if (line.empty()) {
      copy_rest(r, line);
      return Outcome::kDone;
    }
    if (Outcome o = esc_check(r); o != Outcome::kGoOn) return o;
    run_fetcher(r, line);
    if (Outcome o = esc_check(r); o != Outcome::kGoOn) return o;
    read_back_into_new_list();
    if (Outcome o = batch_group(r); o != Outcome::kGoOn) return o;
    if (work::at_end(r.list)) return Outcome::kDone;
  }
}

// The new list goes over the old one in one step before the exchange file
// goes, so no failure or crash can leave the directory without a group list.
void final_steps(Run& r) {
  work::close(r.list.file);
  work::replace_list(work::kNewList, work::kGroupList);
  if (int err = plat::remove_file(work::kExchange))
    work::fail_errno(err, work::Op::kRemove, work::kExchange);
}

// ---- failures ----------------------------------------------------------------------

const char* message_for(const work::Failure& f) {
  using plat::ErrorClass;
  switch (f.cause) {
    case work::Cause::kPastEnd:
      return "Eingabe nach Dateiende";
    case work::Cause::kTooLong:
      return "Unzulässiger Funktionsaufruf";
    case work::Cause::kStartFailed:
      return plat::start_lacked_memory(f.err) ? "Speicherkapazität reicht nicht aus"
                                              : "Unzulässiger Funktionsaufruf";
    case work::Cause::kShortWrite:
      return "Diskette/Festplatte voll";
    case work::Cause::kErrno:
      break;
  }
  const ErrorClass c = plat::classify(f.err, f.name);
  if (f.fallback_open)
    return c == ErrorClass::kConflict ? "Zugriff nicht gestattet" : "Pfad-/Datei-Zugriffsfehler";
  switch (c) {
    case ErrorClass::kNotFound:
      return "Datei nicht gefunden";
    case ErrorClass::kPathNotFound:
      return "Pfad nicht gefunden";
    case ErrorClass::kTooManyFiles:
      return "Zu viele Dateien";
    case ErrorClass::kConflict:
    case ErrorClass::kReadOnlyMedium:
      return "Zugriff nicht gestattet";
    case ErrorClass::kNotReady:
      return "Diskette nicht bereit";
    case ErrorClass::kUnknownMedium:
      return "Datenträgerfehler";
    case ErrorClass::kDeviceFault:
      return "Geräte-E/A-Fehler";
    case ErrorClass::kDiskFull:
      return "Diskette/Festplatte voll";
    case ErrorClass::kBadName:
      return "Unzulässiger Dateiname";
    case ErrorClass::kDenied:
    case ErrorClass::kOther:
      break;
  }
  return "Pfad-/Datei-Zugriffsfehler";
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
  if (r.list.file.open()) plat::close_file(r.list.file.fd);
  r.list.file.fd = plat::kNoFd;
}

void report_failure(Run& r, const work::Failure& f) {
  plat::show(plat::kStdout, std::string("\n") + message_for(f) + " in Modul " + kModule +
                                "  an Adresse " + code_location(f.op) + "\n");
  let_go(r);
  key_prompt(r);
}

void report_break(Run& r) {
  plat::Signal sig = plat::take_break();
  plat::show(plat::kStdout, "\n*Unterbrochen*\n");
  let_go(r);
  // A service manager's stop or a closed terminal has nobody to press a key.
  if (sig == plat::Signal::kInterrupt) key_prompt(r);
}

int run(Run& r, const std::string& tail) {
  start_up(r, tail);
  switch (group_loop(r)) {
    case Outcome::kEsc:
      return kStatusEsc;
    case Outcome::kInputEnd:
      return kStatusDone;
    case Outcome::kBreak:
      report_break(r);
      return kStatusDone;
    case Outcome::kGoOn:
    case Outcome::kDone:
      break;
  }
  final_steps(r);
  return kStatusDone;
}

}  // namespace

int main(int argc, char** argv) {
  plat::ensure_std_streams();
  plat::init_process();
  Run r;
  r.keys_from_stream = !plat::is_terminal(plat::kStdin);
  r.screen = plat::is_terminal(plat::kStdout);
  if (!r.keys_from_stream) plat::keyboard_attach(r.kb, plat::kStdin, plat::KeyMode::kTolvera);
  int status = kStatusDone;
  try {
    status = run(r, command_tail(argc, argv));
  } catch (const work::Failure& f) {
    report_failure(r, f);
    status = kStatusDone;
  }
  plat::keyboard_release(r.kb);
  return status;
}
