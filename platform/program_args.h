// The program's arguments in UTF-8, as the rest of the code reads them, and
// the system's own way to ask for help. The
// fetcher takes them from here too: this part of the layer stands alone
// (its own library), using nothing of the layer's other files.
#pragma once

#include <string>
#include <vector>

namespace plat {

// The words of the command line, the program's name first. On Windows main()
// gets them in the ANSI code page, which loses every character that page
// lacks; they come from the wide command line instead, split by the C
// runtime's own rules. Elsewhere they are `argv` as it comes.
std::vector<std::string> program_args(int argc, char** argv);

// The system's own way to ask a program for its help, besides --help: "/?"
// on Windows, as its own commands take it; nothing elsewhere.
bool asks_for_help_natively(const std::string& arg);

}  // namespace plat
