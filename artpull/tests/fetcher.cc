/*
 * Carries a test's settings into a run of the fetcher and brings the result back in a form tests
 * can compare. A Fetcher fills env when it is built and tests may change it before a call;
 * ProgramRunner::call then has spec add env to the harness's run and outcome_of reduce the result.
 * The remaining helpers compare the files left in work/ and the commands the server received.
 */
#include "artpull/tests/fetcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "artpull/tests/fake_server.h"

namespace ft {

void PrintTo(const Runner* runner, std::ostream* os) {
  *os << runner->name();
}

ProgramRunner::ProgramRunner(std::string name, th::Program program)
    : name_(std::move(name)), program_(std::move(program)) {}

// The prefix needs an absolute path: "/tmp/a" becomes "Z:/tmp/a".
std::string ProgramRunner::setting_path(const std::string& path) const {
  return program_.wine_run.empty() ? path : "Z:" + path;  // drive Z: is "/"
}

Outcome ProgramRunner::call(const Fetcher& fetcher, const std::vector<std::string>& args) const {
  return outcome_of(th::run(fetcher.spec(args)));
}

// A hang or a failed start fails the test without ending it, so the caller still gets an Outcome.
Outcome outcome_of(const th::RunResult& r) {
  EXPECT_FALSE(r.timed_out || r.exec_failed) << r.describe();
  // An exit with code 3 gives 3, and death by signal 9 gives 137.
  return {.status = r.exited     ? r.code
                    : r.signaled ? 128 + r.sig
                                 : -1,
          .message = r.err,
          .output = r.out};
}

TlsBackEnd tls_back_end(const Runner& runner) {
  return runner.program().wine_run.empty() ? TlsBackEnd::kOpenSsl : TlsBackEnd::kSchannel;
}

// The runner is kept by reference and must outlive the Fetcher.
Fetcher::Fetcher(const Runner& runner) : th::Work(runner.program()), runner(runner) {
  // Wine starts a program slowly, and its first TLS handshake takes long.
  env["ARTPULL_TIMEOUT"] = tls_back_end(runner) == TlsBackEnd::kSchannel ? "20" : "5";
  env["ARTPULL_WINDOW"] = "4";
  // A keeper would outlive the test's call (in this process, it would be a
  // fork of the test); the keeper's own tests turn it on.
  env["ARTPULL_KEEP"] = "0";
  env["ARTPULL_NETRC"] = runner.setting_path(netrc());
}

// Copies env as it stands now; later changes don't reach a spec already made.
th::RunSpec Fetcher::spec_of(const std::string& binary, std::vector<std::string> args) const {
  th::RunSpec s = th::Work::spec_of(binary, std::move(args));
  for (const auto& [name, value] : env) s.env.emplace_back(name, value);
  return s;
}

void Fetcher::set_netrc(const std::string& text, mode_t mode) const {
  th::write_file(netrc(), text, mode);
}

void Fetcher::trust(const std::string& pem) {
  th::write_file(dir.a(kCaFile), pem);
  env["ARTPULL_CAFILE"] = runner.setting_path(dir.a(kCaFile));
}

std::map<std::string, std::string> Fetcher::files() const {
  std::map<std::string, std::string> m;
  for (const std::string& name : names())
    if (name != artpull::kExchange) m[name] = get(name).value_or("<unreadable>");
  // An unreadable file keeps its entry, so a comparison still sees it.
  return m;
}

std::map<std::string, std::string> numbered(const std::map<std::uint64_t, std::string>& articles) {
  std::map<std::string, std::string> m;
  for (const auto& [n, text] : articles) m[std::to_string(n)] = text;
  return m;
}

bool has_command(FakeServer& server, const std::string& prefix) {
  return count_commands(server, prefix) > 0;
}

std::size_t count_commands(FakeServer& server, const std::string& prefix) {
  std::size_t n = 0;
  // Matches by prefix alone: "ARTICLE 1" also counts "ARTICLE 10".
  for (const std::string& c : server.commands()) n += c.starts_with(prefix);
  return n;
}

}  // namespace ft
