#include "artpost/tests/outgoing.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "artpull/tests/support.h"

namespace fs = std::filesystem;

namespace post_test {

std::string article(const std::string& subject, const std::string& id) {
  std::string a = "From: poster@example.org\nNewsgroups: test.a\nSubject: " + subject + "\n";
  if (!id.empty()) a += "Message-ID: " + id + "\n";
  return a + "\nThe body of " + subject + ".\n.a line with a dot\n.\n\nend\n";
}

std::string message_id_of(const std::string& article) {
  std::size_t pos = 0;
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
  static std::atomic<int> serial{0};
  base_ = fs::temp_directory_path() /
          ("artpost-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  fs::remove_all(base_);
  fs::create_directories(out());
}

Outgoing::~Outgoing() {
  std::error_code ec;
  fs::remove_all(base_, ec);
}

void Outgoing::write(const std::string& name, const std::string& bytes,
                     std::chrono::seconds age) const {
  spit(out() / name, bytes);
  fs::last_write_time(out() / name, fs::file_time_type::clock::now() - age);
}

std::vector<std::string> Outgoing::names(const std::string& dir) const {
  std::vector<std::string> got;
  const fs::path where = dir.empty() ? out() : out() / dir;
  if (!fs::exists(where)) return got;
  for (const auto& e : fs::directory_iterator(where)) got.push_back(e.path().filename().string());
  std::sort(got.begin(), got.end());
  return got;
}

std::string Outgoing::read(const std::string& path) const {
  return slurp(out() / path);
}

pid_t Outgoing::start(const std::string& server, std::vector<std::string> env,
                      const std::string& program) const {
  env.push_back("HOME=" + base_.string());
  env.push_back("PATH=/usr/bin:/bin");
  if (std::none_of(env.begin(), env.end(),
                   [](const std::string& e) { return e.rfind("ARTPOST_DOMAIN=", 0) == 0; }))
    env.push_back("ARTPOST_DOMAIN=post.test");
  return start_program(base_, {program, server, "out"}, std::move(env), "/dev/null",
                       (base_ / "err.txt").string());
}

Run Outgoing::finish(pid_t pid) const {
  Run r;
  r.status = finish_in_time(pid, std::chrono::seconds(120));
  r.err = slurp(base_ / "err.txt");
  return r;
}

Run Outgoing::run(const std::string& server, std::vector<std::string> env,
                  const std::string& program) const {
  return finish(start(server, std::move(env), program));
}

}  // namespace post_test
