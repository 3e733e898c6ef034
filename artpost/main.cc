// artpost SERVER [DIR]: sends the articles written offline; see post.h.
#include <string>

#include "artpost/post.h"
#include "artpull/program_main.h"

namespace {

// Ends with the "Environment:" heading because usage() puts the setting rows straight after it.
// The default directory is spelled out by hand, while run takes it from kDefaultDir, so the two
// must be changed together.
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
// Describes by hand what run returns; a change to summary or to the status constants has to be
// repeated here.
constexpr char kExitStatus[] =
    "\n"
    "Exit status: 0 every article sent (or none waiting), 1 some rejected or left\n"
    "for the next run, or a move not synced, 2 nothing tried (usage, DIR, another\n"
    "run, TLS or login refused). See artpost(1).\n";

// Built from the same rows that read_post_settings reads, so a new setting shows up in the help by
// itself.
std::string usage() {
  return kAbout + artpull::env::usage(artpost::setting_rows()) + kExitStatus;
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
  // run takes args[1] as the server and checks the argument count itself.
  return artpull::program_main<artpost::PostSettings>(raw_argc, raw_argv,
                                                      {.name = "artpost",
                                                       .usage = usage,
                                                       .refused = artpost::kSetUpError,
                                                       .answer_failed = artpost::kNotAll,
                                                       .read_settings = artpost::read_post_settings,
                                                       .run = artpost::run});
}
