// The one fixture of the fetcher's tests, built like the drivers' th::Work
// and on it: a private tree whose work/ is the fetcher's working directory
// and whose aux/ holds its login file, its CA file and whatever else stays
// out of work/; the settings of its calls, as the environment gives them;
// and a runner that makes the calls. One case table runs through any
// runner: artpull::run in this process, the program started, or the
// Windows program under Wine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "artpull/fetch.h"
#include "tests/harness.h"

class FakeServer;

namespace ft {

using Env = std::map<std::string, std::string>;

struct Outcome {
  int status = -1;      // the exit status; 128 + the signal that ended it; -1: it hung
  std::string message;  // all it wrote to its error output
  std::string output;   // all it wrote to its standard output (a program's only)
};

// What a run of the program came to.
Outcome outcome_of(const th::RunResult& r);

class Fetcher;

// How a call of the fetcher is made.
class Runner {
 public:
  virtual ~Runner() = default;
  // For a test's name.
  virtual std::string name() const = 0;
  // The program that the tree's runs start (th::Work's program); an empty
  // path where the runner starts none.
  virtual const th::Program& program() const = 0;
  // A file of the tree as a setting names it to the fetcher.
  virtual std::string setting_path(const std::string& path) const { return path; }
  // artpull `args` (argv[1..]) in the tree's work/ with exactly the
  // settings of `fetcher.env`.
  virtual Outcome call(const Fetcher& fetcher, const std::vector<std::string>& args) const = 0;
};

void PrintTo(const Runner* runner, std::ostream* os);

// artpull::run called directly, in work/, the program, and its build with
// the file seam (native_runners.cc, in the test binary that holds the
// fetcher's code). The file seam's faults and trace are asked in the
// settings (ARTPULL_FAULT, ARTPULL_FAULT_TRACE) by both that build and
// in_process().
const Runner& in_process();
const Runner& program();
const Runner& faulty_program();

// The program, run as th::Work runs it: natively, or through Wine's wrapper
// when the program names one, its files then named on Wine's drive Z:.
class ProgramRunner final : public Runner {
 public:
  ProgramRunner(std::string name, th::Program program);
  std::string name() const override { return name_; }
  const th::Program& program() const override { return program_; }
  std::string setting_path(const std::string& path) const override;
  Outcome call(const Fetcher& fetcher, const std::vector<std::string>& args) const override;

 private:
  std::string name_;
  th::Program program_;
};

// The runners each test binary runs the TLS table through (defined by
// the binary).
std::vector<const Runner*> tls_runners();

// The TLS back end a runner's fetcher is built with.
enum class TlsBackEnd { kOpenSsl, kSchannel };
TlsBackEnd tls_back_end(const Runner& runner);

inline constexpr char kNetrc[] = "netrc.txt";  // in aux/
inline constexpr char kCaFile[] = "ca.pem";    // in aux/

class Fetcher : public th::Work {
 public:
  explicit Fetcher(const Runner& runner);

  const Runner& runner;
  // Every call's settings: a short wait, a small window, no keeper, and the
  // tree's own login file (there only once a test writes it).
  Env env;

  Outcome call(const std::vector<std::string>& args) const { return runner.call(*this, args); }
  Outcome fetch(const std::string& server, const std::string& group = "test.a") const {
    return call({server, group});
  }
  // The program's run of `args` with the settings, to run or start
  // (th::Started); and another program's (a driver's), run the same way.
  th::RunSpec spec(std::vector<std::string> args) const { return spec_of(program().path, args); }
  th::RunSpec spec_of(const std::string& binary, std::vector<std::string> args) const;

  std::string exchange() const { return get(artpull::kExchange).value_or(""); }
  void set_exchange(const std::string& bytes) const { put(artpull::kExchange, bytes); }
  std::string netrc() const { return dir.a(kNetrc); }
  void set_netrc(const std::string& text, mode_t mode) const;
  // The certificate given as ARTPULL_CAFILE.
  void trust(const std::string& pem);
  // Every file of work/ but the exchange file, by name.
  std::map<std::string, std::string> files() const;
};

// Articles as the files a fetch leaves: named by their numbers.
std::map<std::string, std::string> numbered(const std::map<std::uint64_t, std::string>& articles);

bool has_command(FakeServer& server, const std::string& prefix);
std::size_t count_commands(FakeServer& server, const std::string& prefix);

}  // namespace ft
