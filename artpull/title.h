// The process's title, as the process list shows it. Where the system shows
// the command line from the area that holds main's arguments (Linux), main
// hands that area over at its start, and a forked process can then say what
// it is in place of the command line it was forked with.
#pragma once

#include <string>

namespace artpull {

// The area of main's own `argv`, before anything else has changed it.
void take_title_area(int argc, char** argv);

struct ProcessTitle {
  std::string line;  // in place of the command line (ps -o args)
  std::string name;  // in place of the program's name (ps -o comm), up to 15 bytes
};

// Shows `title` for this process; a part the system cannot show is left as
// it was, since the title only informs.
void show_title(const ProcessTitle& title);

}  // namespace artpull
