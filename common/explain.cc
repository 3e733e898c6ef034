// What ended or hampered a run, in words.
#include "common/explain.h"

namespace work {

namespace {

// What the file is to the run, so that a person knows which one is meant.
std::string role_of(const Teller& who, const std::string& name) {
  // The order of the tests decides the wording: the list's name is the caller's choice and is
  // matched first, and the fixed work names come before the dot rule, so that none of them can be
  // taken for an article.
  if (name == who.list_name) return "the group list " + name;
  if (name == kNewList) return "the new group list " + name;
  if (name == kExchange) return "the exchange file " + name;
  if (name == kBatch) return "the batch file " + name;
  if (name == ".") return "the working directory";
  // The search in batch.cc skips names with a dot, so a name without one that matched nothing
  // above is told as an article; other names stand bare.
  if (name.find('.') == std::string::npos) return "the article file " + name;
  return name;
}

const char* verb_of(Op op) {
  switch (op) {
    case Op::kOpen:
      return "cannot open";
    case Op::kCreate:
      return "cannot create";
    case Op::kLock:
      return "cannot lock";
    case Op::kRead:
      return "cannot read";
    case Op::kWrite:
      return "cannot write to";
    case Op::kClose:
      return "cannot close";
    case Op::kRemove:
      return "cannot remove";
    case Op::kRename:
      return "cannot rename";
    case Op::kLength:
      return "cannot find the length of";
    case Op::kSeek:
      return "cannot position in";
    case Op::kCut:
      return "cannot cut back";
    case Op::kSync:
      return "cannot force to disk";
    case Op::kStart:
      return "cannot start";
    // Shares the general wording below, so the sentence still reads whole when no operation was
    // recorded.
    case Op::kNone:
      break;
  }
  return "cannot go on with";
}

// The sed command strips whatever CRs end a line and puts back exactly one: "a" and "a\r\r" both
// become "a\r", and a line that already ends in CR LF stays as it is, so a second run changes
// nothing.
std::string lf_list_words(const std::string& list) {
  return "the group list " + list +
         " needs CR LF line ends, but its first line runs to the end of the file"
         " (LF line ends read as one line); convert it with: sed -i 's/\\r*$/\\r/' " +
         list;
}

std::string past_end_words(const Teller& who, const Failure& f) {
  // Tested before the name, since the line ends are the cause and the early end of the file only
  // their effect.
  if (f.detail == Detail::kLfLineEnds) return lf_list_words(f.name);
  if (f.name == kExchange)
    return "the fetcher left the exchange file " + f.name +
           " empty; it must leave the group's line there";
  return role_of(who, f.name) + " ends before its first group line";
}

std::string system_words(const Teller& who, const Failure& f) {
  // Only a conflict means another run; a lock that fails otherwise falls through to the last
  // return and reads "cannot lock the working directory: " with the system's text.
  if (f.op == Op::kLock && plat::classify(f.err, f.name) == plat::ErrorClass::kConflict)
    return "another run holds the lock on this directory; this run touched nothing";
  // run.cc throws this as an access error on opening the list; without this test the general
  // sentence would blame the file's permissions.
  if (f.detail == Detail::kListIsWorkFile)
    return "the group list " + f.name + " is one of the run's own work files (" + kNewList + ", " +
           kExchange + ", " + kBatch + "); the run would lose it, so nothing was touched";
  return std::string(verb_of(f.op)) + " " + role_of(who, f.name) + ": " + plat::error_text(f.err);
}

std::string words_for(const Teller& who, const Failure& f) {
  switch (f.cause) {
    case Cause::kErrno:
      return system_words(who, f);
    case Cause::kPastEnd:
      return past_end_words(who, f);
    case Cause::kTooLong:
      // Both details share one cause, but here the length is not at fault, so shortening the
      // command would not help.
      if (f.detail == Detail::kUnpassableWord)
        return "the server name or the group's last word holds a character that the command "
               "interpreter acts on even in quotes; nothing was started";
      return "the command for " + f.name + " is longer than the system takes; nothing was started";
    case Cause::kStartFailed:
      return "cannot start the command interpreter " + f.name + ": " + plat::error_text(f.err);
    case Cause::kBreak:
      return "stopped by a break signal while a file was being opened";
    case Cause::kUnexpected:
      break;
  }
  return "out of memory, or a failure nobody foresaw; the run ended there";
}

}  // namespace

std::string explain(const Teller& who, const Failure& f) {
  return std::string(who.program) + ": " + words_for(who, f) + "\n";
}

std::string explain(const Teller& who, Notice notice) {
  std::string words;
  switch (notice) {
    case Notice::kInputEnded:
      words =
          "the run stopped because standard input ended; a run without a terminal needs an "
          "input that never ends: give it </dev/zero or a never-ending pipe";
      break;
    // No Failure exists here to name the list, so the name comes from the teller; the words match
    // those of the failure.
    case Notice::kLfList:
      words = lf_list_words(who.list_name);
      break;
    case Notice::kNoFetcher:
      words =
          "no fetcher program given (the first argument): nothing was fetched, and every "
          "group line was kept as it was";
      break;
  }
  return std::string(who.program) + ": " + words + "\n";
}

}  // namespace work
