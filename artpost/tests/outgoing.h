// What artpost's tests share: a private tree (th::TempDir) whose work/ has
// an out directory in it, articles written there, and runs of a poster
// program on it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "artpull/tests/fake_server.h"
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
  // Beside the tree the poster works in: for traces and logs of a run.
  std::filesystem::path aux() const { return dir_.aux(); }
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

// ---- three articles on their way, for the file faults and the power cuts ----------

// a has no Message-ID, b and c have their own, and the server of
// three_server() refuses c; a is the oldest, c the newest.
inline constexpr char kThree[] = "abc";
std::string original(char which);
void write_three(const Outgoing& box);
FakeOptions three_server();
// Which of the three `bytes` are, by the Subject: '?' for none.
char which_of(const std::string& bytes);
// `bytes` are article `which` whole: its original bytes or, for an article
// that had none, those with a Message-ID added.
bool whole(char which, const std::string& bytes);

}  // namespace post_test
