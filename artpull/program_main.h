// The start and the end that artpull and artpost share: --help and
// --version, the settings from the environment, the stop signals, then the
// run, and at the end the death by SIGINT when a break stopped it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "artpull/settings_table.h"
#include "artpull/stop.h"
#include "common/command_line.h"
#include "common/utf8_args.h"

namespace artpull {

template <typename Settings>
struct Program {
  const char* name;
  std::string (*usage)();  // made only when asked for: a run has no use for it
  int refused;             // the status when nothing was tried
  int answer_failed;       // the status when the help or version could not be written
  std::optional<Settings> (*read_settings)(const env::Getter& get, std::string& message);
  int (*run)(const std::vector<std::string>& args, const Settings& settings, std::FILE* err);
};

template <typename Settings>
int program_main(int raw_argc, char** raw_argv, const Program<Settings>& p) {
  cli::Utf8Args args(raw_argc, raw_argv);
  const int argc = args.argc();
  char** argv = args.argv();
  if (const cli::Asked asked = cli::what_is_asked(argc, argv); asked != cli::Asked::kRun) {
    std::fputs(cli::answer_to(asked, p.usage().c_str(), p.name, TOLVERA_VERSION).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : p.answer_failed;
  }
  std::string message;
  auto settings = p.read_settings([](const char* name) { return std::getenv(name); }, message);
  if (!settings) {
    std::fprintf(stderr, "%s: %s\n", p.name, message.c_str());
    return p.refused;
  }
  if (const std::string why = catch_stop_signals(); !why.empty()) {
    std::fprintf(stderr, "%s: cannot catch the stop signals: %s\n", p.name, why.c_str());
    return p.refused;
  }
  const int status = p.run(std::vector<std::string>(argv, argv + argc), *settings, stderr);
  end_like_an_interrupt();
  return status;
}

}  // namespace artpull
