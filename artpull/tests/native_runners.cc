// The runners of the native test binary: artpull::run called in this
// process, in the tree's work/, with the settings read from the fixture's
// environment as the program reads its own (the file seam's faults and
// trace too, as the seam build reads them); the program itself; and its
// seam build.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "artpull/fetch.h"
#include "artpull/file_seam.h"
#include "artpull/tests/fetcher.h"

namespace ft {

namespace {

const th::Program kNone{};

class InProcess final : public Runner {
 public:
  std::string name() const override { return "InProcess"; }
  const th::Program& program() const override { return kNone; }
  Outcome call(const Fetcher& fetcher, const std::vector<std::string>& args) const override;
};

// What was written to `file` from its start.
std::string text_of(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  return text;
}

Outcome InProcess::call(const Fetcher& fetcher, const std::vector<std::string>& args) const {
  const auto setting = [&](const char* name) {
    auto it = fetcher.env.find(name);
    return it == fetcher.env.end() ? nullptr : it->second.c_str();
  };
  std::string refused;
  const auto settings = artpull::read_settings(setting, refused);
  if (!settings) {
    ADD_FAILURE() << "a test's settings are refused: " << refused;
    return {};
  }
  std::vector<std::string> argv{"artpull"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(fetcher.dir.work());
  std::FILE* err = std::tmpfile();
  const char* faults = setting("ARTPULL_FAULT");
  const char* trace = setting("ARTPULL_FAULT_TRACE");
  artpull::files::seam::plan(faults ? faults : "", trace ? trace : "");
  Outcome o;
  o.status = artpull::run(argv, *settings, err);
  artpull::files::seam::plan("", "");
  o.message = text_of(err);
  std::fclose(err);
  std::filesystem::current_path(before);
  return o;
}

}  // namespace

const Runner& in_process() {
  static const InProcess runner;
  return runner;
}

const Runner& program() {
  static const ProgramRunner runner("Program", {.path = ARTPULL_PATH, .timeout_ms = 30000});
  return runner;
}

const Runner& faulty_program() {
  static const ProgramRunner runner("Faulty", {.path = ARTPULL_FAULTY_PATH, .timeout_ms = 60000});
  return runner;
}

// The TLS table of tls_test.cc, with OpenSSL in both.
std::vector<const Runner*> tls_runners() {
  return {&in_process(), &program()};
}

}  // namespace ft
