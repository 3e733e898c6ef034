// artpost SERVER [DIR]: sends the articles written offline; see post.h.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "artpost/post.h"
#include "artpull/stop.h"
#include "common/command_line.h"
#include "common/utf8_args.h"

namespace {

constexpr char kAbout[] =
    "usage: artpost SERVER [DIR]\n"
    "       artpost --help | --version\n"
    "\n"
    "Sends every article waiting in the out directory DIR (default outgoing)\n"
    "to the NNTP server SERVER (host, host:port, [v6addr]:port, nntp://host[:port]\n"
    "or nntps://host[:port]), oldest first, each exactly once: an article without\n"
    "a Message-ID gets one written into its file before it is first sent. Sent\n"
    "articles go to DIR/sent, refused ones to DIR/rejected with NAME.why beside\n"
    "them; what fails for the moment stays for the next run.\n"
    "\n"
    "Environment:\n";
constexpr char kExitStatus[] =
    "\n"
    "Exit status: 0 every article sent (or none waiting), 1 some rejected or left\n"
    "for the next run, 2 nothing tried (usage, DIR, another run, TLS or login\n"
    "refused). See artpost(1).\n";

int answer(cli::Asked asked) {
  const std::string usage = kAbout + artpull::env::usage(artpost::setting_rows()) + kExitStatus;
  std::fputs(cli::answer_to(asked, usage.c_str(), "artpost", TOLVERA_VERSION).c_str(), stdout);
  return std::fflush(stdout) == 0 ? artpost::kAllSent : artpost::kNotAll;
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
      artpost::read_post_settings([](const char* name) { return std::getenv(name); }, message);
  if (!settings) {
    std::fprintf(stderr, "artpost: %s\n", message.c_str());
    return artpost::kSetUpError;
  }
  if (const std::string why = artpull::catch_stop_signals(); !why.empty()) {
    std::fprintf(stderr, "artpost: cannot catch the stop signals: %s\n", why.c_str());
    return artpost::kSetUpError;
  }
  const int status = artpost::run(std::vector<std::string>(argv, argv + argc), *settings, stderr);
  artpull::end_like_an_interrupt();
  return status;
}
