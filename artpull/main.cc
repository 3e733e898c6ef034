// artpull SERVER GROUP: fetches a newsgroup's new articles into the working
// directory for the news drivers; see fetch.h.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "artpull/check.h"
#include "artpull/fetch.h"
#include "artpull/files.h"
#include "artpull/net.h"
#include "artpull/parse.h"
#include "artpull/stop.h"
#include "artpull/title.h"
#include "common/command_line.h"
#include "common/utf8_args.h"

namespace {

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

int answer(cli::Asked asked) {
  const std::string usage = kAbout + artpull::env::usage(artpull::setting_rows()) + kExitStatus;
  std::fputs(cli::answer_to(asked, usage.c_str(), "artpull", TOLVERA_VERSION).c_str(), stdout);
  return std::fflush(stdout) == 0 ? artpull::kDone : artpull::kFailed;
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
  artpull::take_title_area(raw_argc, raw_argv);
  cli::Utf8Args args(raw_argc, raw_argv);
  const int argc = args.argc();
  char** argv = args.argv();
  if (const cli::Asked asked = cli::what_is_asked(argc, argv); asked != cli::Asked::kRun)
    return answer(asked);
  std::string message;
  auto settings =
      artpull::read_settings([](const char* name) { return std::getenv(name); }, message);
  if (!settings) {
    std::fprintf(stderr, "artpull: %s\n", message.c_str());
    return artpull::kRefused;
  }
  if (const std::string why = artpull::catch_stop_signals(); !why.empty()) {
    std::fprintf(stderr, "artpull: cannot catch the stop signals: %s\n", why.c_str());
    return artpull::kRefused;
  }
  const bool checking = argc == 3 && std::string(argv[1]) == "--check";
  const int status =
      checking ? artpull::check(argv[2], *settings, stdout, stderr)
               : artpull::run(std::vector<std::string>(argv, argv + argc), *settings, stderr);
  artpull::end_like_an_interrupt();
  return status;
}
