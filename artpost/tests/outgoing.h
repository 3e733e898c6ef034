// What artpost's tests share: a private directory with an out directory in
// it, articles written there, and runs of a poster program on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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
  ~Outgoing();
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;

  std::filesystem::path base() const { return base_; }
  std::filesystem::path out() const { return base_ / "out"; }
  // An article file in the out directory, last written `age` ago.
  void write(const std::string& name, const std::string& bytes,
             std::chrono::seconds age = std::chrono::seconds(0)) const;
  // The names directly in `dir` (the out directory when empty), sorted.
  std::vector<std::string> names(const std::string& dir = "") const;
  std::string read(const std::string& path) const;

  // The poster on the out directory, with only `env` besides HOME, PATH
  // and ARTPOST_DOMAIN; it must end within two minutes.
  Run run(const std::string& server, std::vector<std::string> env = {},
          const std::string& program = ARTPOST_PATH) const;
  pid_t start(const std::string& server, std::vector<std::string> env = {},
              const std::string& program = ARTPOST_PATH) const;
  Run finish(pid_t pid) const;

 private:
  std::filesystem::path base_;
};

}  // namespace post_test
