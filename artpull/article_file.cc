// Article files: written nameless, named only when complete.
#include "artpull/article_file.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "artpull/exchange.h"
#include "artpull/fault.h"
#include "artpull/files.h"

namespace artpull {
namespace {

constexpr int kMaxNameTries = 1000;
constexpr char kPartExt[] = ".part";

std::string numbered(std::uint64_t number, int attempt, const char* sep, const char* ext) {
  std::string name = std::to_string(number);
  if (attempt > 0) name += sep + std::to_string(attempt);
  return name + ext;
}

// The complete article under the next free name: a link to the unnamed
// file, whose descriptor is then closed.
void link_unnamed(ArticleFile& a, std::uint64_t number) {
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    std::string name = numbered(number, attempt, "_", "");
    int err = files::link_new(a.fd, name);
    if (err == 0) {
      int fd = a.fd;
      a.fd = -1;
      // A close can report a write that failed late (NFS does): the
      // article may not be whole under its name, so the name goes, as a
      // .part's does, and the mark stays before it.
      if ((err = files::close_file(fd))) {
        files::remove_file(name);
        fault("cannot close " + name + ": " + files::describe(err));
      }
      return;
    }
    if (err != EEXIST)
      fault("cannot name article " + std::to_string(number) + " " + name + ": " +
            files::describe(err));
  }
  fault("no free name for article " + std::to_string(number));
}

// The complete article under the next free name: its closed `.part` file
// renamed.
void rename_part(ArticleFile& a, std::uint64_t number) {
  int fd = a.fd;
  a.fd = -1;
  if (int err = files::close_file(fd))
    fault("cannot close " + a.part + ": " + files::describe(err));
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    std::string name = numbered(number, attempt, "_", "");
    int err = files::rename_new(a.part, name);
    if (err == 0) {
      a.part.clear();
      return;
    }
    if (err != EEXIST) fault("cannot name " + a.part + " " + name + ": " + files::describe(err));
  }
  fault("no free name for article " + std::to_string(number));
}

}  // namespace

void ArticleFile::give_up() noexcept {
  if (fd >= 0) files::close_file(fd);
  fd = -1;
  if (!part.empty()) files::remove_file(part);
  part.clear();
}

void begin_article(ArticleFile& a, std::uint64_t number) {
  int err = files::create_unnamed(a.fd);
  if (err == 0) return;
  if (err != files::kNoUnnamedFiles)
    fault("cannot create a file for article " + std::to_string(number) + ": " +
          files::describe(err));
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    std::string name = numbered(number, attempt, ".", kPartExt);
    err = files::create_new(name, a.fd);
    if (err == 0) {
      a.part = name;
      return;
    }
    if (err != EEXIST) fault("cannot create " + name + ": " + files::describe(err));
  }
  fault("no free name for article " + std::to_string(number));
}

void finish_article(ArticleFile& a, std::uint64_t number) {
  if (a.part.empty())
    link_unnamed(a, number);
  else
    rename_part(a, number);
}

bool is_left_over(std::string_view name) {
  auto digits = [](std::string_view t) {
    return !t.empty() &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto numbered_form = [&](std::string_view stem, std::string_view ext) {
    if (!name.ends_with(ext)) return false;
    std::string_view rest = name.substr(0, name.size() - ext.size());
    if (!stem.empty()) {
      if (!rest.starts_with(stem)) return false;
      rest.remove_prefix(stem.size());
      if (rest.empty()) return true;
      if (rest[0] != '.') return false;
      return digits(rest.substr(1));
    }
    std::size_t dot = rest.find('.');
    return digits(rest.substr(0, dot)) &&
           (dot == std::string_view::npos || digits(rest.substr(dot + 1)));
  };
  return numbered_form("", kPartExt) || numbered_form(kExchangeNew, kNewExt);
}

void remove_left_overs() {
  std::vector<std::string> names;
  if (files::names_here(names) != 0) return;  // the run will say what is wrong
  // A left-over that cannot go is in nobody's way: its name is never taken.
  for (const std::string& name : names)
    if (is_left_over(name)) files::remove_file(name);
}

}  // namespace artpull
