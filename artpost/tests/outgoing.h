// What artpost's tests share: a private tree (th::TempDir) whose work/ has
// an out directory in it, articles written there, and runs of a poster
// program on it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace post_test {

// An article as a user writes it, without a Message-ID unless `id` names one.
std::string article(const std::string& subject, const std::string& id = "");

// The Message-ID of an article, "" when it has none.
std::string message_id_of(const std::string& article);

struct Run {
  int status = -1;  // the exit status, 128 + the signal of one killed
  std::string err;  // standard output and error
};

class Outgoing {
 public:
  Outgoing();

  // Where the poster starts, and its out directory in it.
  std::filesystem::path base() const { return dir_.work(); }
  std::filesystem::path out() const { return base() / "out"; }
  // An article file in the out directory, last written `age` ago.
  void write(const std::string& name, const std::string& bytes,
             std::chrono::seconds age = std::chrono::seconds(0)) const;
  // The names directly in `dir` (the out directory when empty), sorted.
  std::vector<std::string> names(const std::string& dir = "") const;
  std::string read(const std::string& path) const;

  // The poster on the out directory, with only `env` ("NAME=value")
  // besides HOME, PATH and ARTPOST_DOMAIN; it must end within two minutes.
  Run run(const std::string& server, std::vector<std::string> env = {},
          const std::string& program = ARTPOST_PATH) const;
  std::unique_ptr<th::Started> start(const std::string& server, std::vector<std::string> env = {},
                                     const std::string& program = ARTPOST_PATH) const;
  static Run finish(th::Started& poster);

 private:
  th::RunSpec spec(const std::string& server, const std::vector<std::string>& env,
                   const std::string& program) const;
  th::TempDir dir_;
};

}  // namespace post_test
