// The program's arguments in UTF-8 (platform/program_args.h), held as the
// argc and argv that main() hands on.
#pragma once

#include <string>
#include <vector>

#include "platform/program_args.h"

namespace cli {

class Utf8Args {
 public:
  Utf8Args(int argc, char** argv) : words_(plat::program_args(argc, argv)) {
    for (std::string& w : words_) pointers_.push_back(w.data());
    pointers_.push_back(nullptr);
  }
  Utf8Args(const Utf8Args&) = delete;
  Utf8Args& operator=(const Utf8Args&) = delete;

  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

}  // namespace cli
