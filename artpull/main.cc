// artpull SERVER GROUP: fetches a newsgroup's new articles into the working
// directory for the news drivers; see fetch.h.
#include <cstdio>
#include <string>
#include <vector>

#include "artpull/check.h"
#include "artpull/fetch.h"
#include "artpull/keeper.h"
#include "artpull/parse.h"
#include "artpull/program_main.h"
#include "artpull/title.h"

namespace {

// Chooses what one run of the program does by the argument count and first word: a check, on
// Windows a keeper process, or otherwise a fetch. main only hands program_main the callbacks for
// the help text, the settings and the run itself. The help text is joined from two constants with
// the settings table between them.
constexpr char kAbout[] =
    "usage: artpull SERVER GROUP\n"
    "       artpull --check SERVER\n"
    "       artpull --help | --version\n"
    "\n"
    "Fetches the new articles of GROUP from the NNTP server SERVER (host,\n"
    "host:port, [v6addr]:port, nntp://host[:port] or nntps://host[:port]) into\n"
    "files of the current directory named by their numbers, reading the group\n"
    "line \"MARK GROUP\" from group.id and leaving it there with the new mark.\n"
    "--check connects as a fetch would and says what it found, fetching nothing.\n"
    "\n"
    "Environment:\n";
constexpr char kExitStatus[] =
    "\n"
    "Exit status: 0 done, 1 the fetch broke off (what was complete is kept),\n"
    "2 nothing tried. See artpull(1).\n";

// artpull --check SERVER, or a fetch.
int run_or_check(const std::vector<std::string>& args, const artpull::Settings& settings,
                 std::FILE* err) {
  // args[0] is the program's name, so 3 means the switch and one server; "--check" with any other
  // count falls through to run.
  if (args.size() == 3 && args[1] == "--check")
    return artpull::check(args[2], settings, stdout, err);
#ifdef _WIN32
  // start_keeper builds this command line, and the usage text leaves it out. args[3] is the
  // inherited event's handle as a decimal number; event_of makes 0 of anything else, which
  // say_ready ignores.
  if (args.size() == 4 && args[1] == artpull::keeper::kKeeperSwitch)
    return artpull::keep(args[2], artpull::keeper::event_of(args[3]), settings);
#endif
  return artpull::run(args, settings, err);
}

// kAbout must end with its "Environment:" heading, since the setting rows follow it directly.
std::string usage() {
  return kAbout + artpull::env::usage(artpull::setting_rows()) + kExitStatus;
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
  artpull::take_title_area(raw_argc, raw_argv);
  return artpull::program_main<artpull::Settings>(raw_argc, raw_argv,
                                                  {.name = "artpull",
                                                   .usage = usage,
                                                   .refused = artpull::kRefused,
                                                   .answer_failed = artpull::kFailed,
                                                   .read_settings = artpull::read_settings,
                                                   .run = run_or_check});
}
