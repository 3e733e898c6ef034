// artpull SERVER GROUP: fetches a newsgroup's new articles into the working
// directory for the news drivers; see fetch.h.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "artpull/fetch.h"
#include "artpull/files.h"
#include "artpull/net.h"
#include "common/command_line.h"
#include "common/utf8_args.h"

namespace {

constexpr char kUsage[] =
    "usage: artpull SERVER GROUP\n"
    "       artpull --help | --version\n"
    "\n"
    "Fetches the new articles of GROUP from the NNTP server SERVER (host,\n"
    "host:port, [v6addr]:port, nntp://host[:port] or nntps://host[:port]) into\n"
    "files of the current directory named by their numbers, reading the group\n"
    "line \"MARK GROUP\" from group.id and leaving it there with the new mark.\n"
    "\n"
    "Environment:\n"
    "  ARTPULL_NEW_MAX          articles taken from a group never fetched (default 100)\n"
    "  ARTPULL_TIMEOUT          seconds for the TLS handshake and each wait (default 60)\n"
    "  ARTPULL_CONNECT_TIMEOUT  seconds for the name look-up and connect (default 15)\n"
    "  ARTPULL_WINDOW           ARTICLE requests in flight, 1 to 1000 (default 64)\n"
    "  ARTPULL_NETRC            login file used when the server asks\n"
    "                           (default ";
// The default login file, as each system names it, goes between the two.
constexpr char kUsageTail[] =
    ")\n"
    "  ARTPULL_CAFILE           extra trusted certificates for TLS\n"
    "  ARTPULL_TLS              STARTTLS: try, require or off (default try)\n"
    "  ARTPULL_PLAIN_AUTH       1: send a login without TLS to another machine too\n"
    "  ARTPULL_MAX_ARTICLE      bytes; larger articles are skipped (default 0: no limit)\n"
    "  ARTPULL_SYNC             1: force the articles to disk before the mark moves;\n"
    "                           0: never (unsafe on a power cut); default 1 unless a\n"
    "                           driver's run, which keeps the marks, started this call\n"
    "  ARTPULL_KEEP             seconds a keeper holds the connection for the next\n"
    "                           call (default 5; 0: no keeper)\n"
    "\n"
    "Exit status: 0 done, 1 the fetch broke off (what was complete is kept),\n"
    "2 nothing tried. See artpull(1).\n";

int answer(cli::Asked asked) {
  const std::string usage =
      kUsage + std::string(artpull::files::default_netrc_shown()) + kUsageTail;
  std::fputs(cli::answer_to(asked, usage.c_str(), "artpull", TOLVERA_VERSION).c_str(), stdout);
  return std::fflush(stdout) == 0 ? artpull::kDone : artpull::kFailed;
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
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
  artpull::net::catch_stop_signals();
  const int status = artpull::run(std::vector<std::string>(argv, argv + argc), *settings, stderr);
  artpull::net::end_like_an_interrupt();
  return status;
}
