// --help and --version, which every program answers when it is the only
// argument, and on Windows /? for the help as its own commands take it; any
// other command line keeps its meaning (no server name or program path in
// real use is one of these words).
#pragma once

#include <string>

#include "platform/program_args.h"

namespace cli {

enum class Asked { kRun, kHelp, kVersion };

inline Asked what_is_asked(int argc, char** argv) {
  if (argc != 2) return Asked::kRun;
  const std::string arg = argv[1];
  if (arg == "--help") return Asked::kHelp;
  if (arg == "--version") return Asked::kVersion;
  if (plat::asks_for_help_natively(arg)) return Asked::kHelp;
  return Asked::kRun;
}

// What goes to standard output for a question: the usage, or the program's
// name and version.
inline std::string answer_to(Asked asked, const char* usage, const char* name,
                             const char* version) {
  if (asked == Asked::kHelp) return usage;
  return std::string(name) + " " + version + "\n";
}

}  // namespace cli
