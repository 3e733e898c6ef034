/*
 * Builds the articles and the out directory that the poster's tests work on, runs the poster there
 * as a child process and reads back what it left. Each run goes through spec() for its command
 * line and environment, start() to launch it and finish() to turn its end into one status number.
 * The three-article helpers all derive from article(), so the expected bytes are computed from the
 * same text that was written.
 */
#include "artpost/tests/outgoing.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace post_test {

std::string article(const std::string& subject, const std::string& id) {
  std::string a = "From: poster@example.org\nNewsgroups: test.a\nSubject: " + subject + "\n";
  if (!id.empty()) a += "Message-ID: " + id + "\n";
  // The body has a line that begins with a dot, a lone dot and an empty line: sent without
  // dot-stuffing, the lone dot would end the article early on the wire.
  return a + "\nThe body of " + subject + ".\n.a line with a dot\n.\n\nend\n";
}

std::string message_id_of(const std::string& article) {
  std::size_t pos = 0;
  // Stops at the first empty line, so a Message-ID: line in the body is never taken for the header
  // field.
  while (pos < article.size() && article[pos] != '\n' && article[pos] != '\r') {
    std::size_t lf = article.find('\n', pos);
    if (lf == std::string::npos) lf = article.size();
    std::string line = article.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Message-ID: ", 0) == 0) return line.substr(12);
    pos = lf + 1;
  }
  return "";
}

Outgoing::Outgoing() {
  fs::create_directory(out());
}

void Outgoing::write(const std::string& name, const std::string& bytes,
                     std::chrono::seconds age) const {
  th::write_file(out() / name, bytes);
  fs::last_write_time(out() / name, fs::file_time_type::clock::now() - age);
}

std::vector<std::string> Outgoing::names(const std::string& dir) const {
  std::vector<std::string> got;
  const fs::path where = dir.empty() ? out() : out() / dir;
  // A directory the poster had no reason to make reads as empty, not as an error.
  if (!fs::exists(where)) return got;
  for (const auto& e : fs::directory_iterator(where)) got.push_back(e.path().filename().string());
  std::sort(got.begin(), got.end());
  return got;
}

std::string Outgoing::read(const std::string& path) const {
  return th::read_file(out() / path).value_or("");
}

th::RunSpec Outgoing::spec(const std::string& server, const std::vector<std::string>& env,
                           const std::string& program) const {
  th::RunSpec s{
      .program = program,
      .args = {server, "out"},
      .cwd = base(),
      .env = {{"HOME", base()}, {"PATH", "/usr/bin:/bin"}, {"ARTPOST_DOMAIN", "post.test"}},
      .stdin_mode = th::StdinMode::kDevNull,
      .timeout_ms = 120000};
  for (const std::string& e : env) {
    // Split at the first '=' only, so "A=b=c" sets A to "b=c"; an entry needs its '='.
    const std::size_t eq = e.find('=');
    s.env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  return s;
}

std::unique_ptr<th::Started> Outgoing::start(const std::string& server,
                                             std::vector<std::string> env,
                                             const std::string& program) const {
  return std::make_unique<th::Started>(spec(server, env, program));
}

Run Outgoing::finish(th::Started& poster) {
  const th::RunResult r = poster.wait();
  EXPECT_FALSE(r.timed_out || r.exec_failed) << r.describe();
  // A poster killed by SIGINT (2) gives 130; -1 means it neither exited nor was signaled.
  return {.status = r.exited ? r.code : r.signaled ? 128 + r.sig : -1, .err = r.out + r.err};
}

Run Outgoing::run(const std::string& server, std::vector<std::string> env,
                  const std::string& program) const {
  return finish(*start(server, std::move(env), program));
}

std::string original(char which) {
  const std::string subject(1, which);
  return which == 'a' ? article(subject) : article(subject, "<" + subject + "@post.test>");
}

void write_three(const Outgoing& box) {
  // Ages run 30, 20, 10 seconds, in the order of kThree.
  int age = 30;
  for (const char* c = kThree; *c; ++c, age -= 10)
    box.write(std::string(1, *c), original(*c), std::chrono::seconds(age));
}

FakeOptions three_server() {
  FakeOptions o;
  o.refused_ids = {{"<c@post.test>", "441 437 Unwanted newsgroup"}};
  return o;
}

char which_of(const std::string& bytes) {
  // The line feeds on both sides make the whole line match, not a longer subject that starts with
  // the same letter.
  for (const char* c = kThree; *c; ++c)
    if (bytes.find("\nSubject: " + std::string(1, *c) + "\n") != std::string::npos) return *c;
  return '?';
}

bool whole(char which, const std::string& bytes) {
  if (bytes == original(which)) return true;
  const std::string id = message_id_of(bytes);
  // Rebuilding the article with the ID found means that only the added line may differ.
  return which == 'a' && !id.empty() && bytes == article("a", id);
}

}  // namespace post_test
