// POSIX program arguments: the bytes of argv are already what the programs read.
#include "platform/program_args.h"

namespace plat {

std::vector<std::string> program_args(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool asks_for_help_natively(const std::string&) {
  return false;
}

}  // namespace plat
