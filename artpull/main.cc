// artpull SERVER GROUP: fetches a newsgroup's new articles into the working
// directory for the news drivers; see fetch.h.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "artpull/fetch.h"
#include "artpull/net.h"

int main(int argc, char** argv) {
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
