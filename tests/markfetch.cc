// A stand-in fetcher that serves numbered articles from a fixed set and
// keeps its mark in the group line, as a news fetcher does: for the group
// named by its last argument it reads the mark from "group.id" ("MARK GROUP"),
// leaves every article after the mark as a file named by its number, and
// then replaces "group.id" by the line with the new mark (written beside it,
// synced, renamed over it, the directory synced). Every change and sync it
// makes goes into the crash log when TOLVERA_CRASH_LOG names one.
//
//   MARKFETCH_SERVER   a file of lines "GROUP COUNT": the articles 1..COUNT
//   MARKFETCH_SYNC=1   the articles synced (one syncfs) before the new line
//
// An article's body is markfetch_article(GROUP, N) (tests/markfetch_article.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/crash_log.h"
#include "tests/markfetch_article.h"
#include "tests/write_all.h"

namespace {

bool exists(const std::string& name) {
  struct stat st;
  return ::lstat(name.c_str(), &st) == 0;
}

// A new file with these bytes, synced when asked; false when that failed.
bool write_new(const std::string& name, const std::string& bytes, bool sync) {
  ::unlink(name.c_str());
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  crashlog::record(crash_record::bind(crashlog::key(fd), name));
  bool ok = fake::write_all(fd, bytes);
  if (!bytes.empty())
    crashlog::record(crash_record::write(crashlog::key(fd), 0, bytes.data(), bytes.size()));
  if (ok && sync) {
    ok = ::fsync(fd) == 0;
    crashlog::record(crash_record::fsync(crashlog::key(fd)));
  }
  return ::close(fd) == 0 && ok;
}

bool rename_to(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  crashlog::record(crash_record::rename(from, to));
  return true;
}

void sync_dir() {
  int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (::fsync(fd) == 0) crashlog::record(crash_record::dirsync());
  ::close(fd);
}

void sync_all() {
  int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (::syncfs(fd) == 0) crashlog::record(crash_record::syncfs());
  ::close(fd);
}

// The articles the server holds for `group`; 0 for one it does not know.
unsigned long count_of(const std::string& group) {
  const char* server = std::getenv("MARKFETCH_SERVER");
  if (!server) return 0;
  std::ifstream in(server);
  std::string g;
  unsigned long n = 0;
  while (in >> g >> n)
    if (g == group) return n;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string group = argv[argc - 1];
  std::ifstream in("group.id", std::ios::binary);
  unsigned long mark = 0;
  std::string word;
  if (in >> mark >> word) {
    if (word != group) return 3;
  } else {
    mark = 0;
  }
  in.close();
  const unsigned long count = count_of(group);
  const bool sync =
      std::getenv("MARKFETCH_SYNC") && std::string(std::getenv("MARKFETCH_SYNC")) == "1";
  for (unsigned long n = mark + 1; n <= count; ++n) {
    const std::string part = std::to_string(n) + ".part";
    if (!write_new(part, markfetch_article(group, n), false)) return 4;
    std::string name = std::to_string(n);
    for (int i = 1; exists(name); ++i) name = std::to_string(n) + "_" + std::to_string(i);
    if (!rename_to(part, name)) return 4;
  }
  if (count > mark) {
    if (sync) sync_all();
    if (!write_new("group.new", std::to_string(count) + " " + group + "\r\n", true)) return 5;
    if (!rename_to("group.new", "group.id")) return 5;
    sync_dir();
  }
  return 0;
}
