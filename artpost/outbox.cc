#include "artpost/outbox.h"

#include <algorithm>
#include <cerrno>

#include "artpull/fault.h"
#include "artpull/files.h"

namespace artpost {
namespace {

namespace files = artpull::files;
using artpull::fault;

// The new file of a replacement; its leading dot keeps it out of the
// articles if a crash leaves it behind.
constexpr char kNewPrefix[] = ".artpost-new.";
// More clashes than this in sent/ or rejected/ are no accident.
constexpr int kMaxNameTries = 10000;

void check(int err, const std::string& what) {
  if (err) fault(what + ": " + files::describe(err));
}

void ensure_dir(const std::string& dir) {
  check(files::make_dir(dir), "cannot make the directory " + dir);
}

std::string candidate(const std::string& dir, const std::string& name, int attempt) {
  std::string to = dir + "/" + name;
  if (attempt > 0) to += "." + std::to_string(attempt);
  return to;
}

// The rename is made durable in both directories: without that, a crash
// could bring the article back (and the next run would send it again, to
// be answered as a duplicate) or lose its new name. The article has moved
// all the same when a sync fails, so that is said, not thrown.
std::string settle_move(const std::string& dir) {
  if (int err = files::sync_dir(dir))
    return "cannot sync the directory " + dir + ": " + files::describe(err);
  if (int err = files::sync_dir()) return "cannot sync the out directory: " + files::describe(err);
  return "";
}

// `bytes` into the new file `path`, open as `fd`, synced and closed; on
// any failure the file is removed, so that nothing half written is left
// under its name.
void fill_new(int fd, const std::string& path, const std::string& bytes) {
  const char* failed = "write";
  int err = files::write_all(fd, bytes.data(), bytes.size());
  if (!err) {
    failed = "sync";
    err = files::sync(fd);
  }
  const int closed = files::close_file(fd);
  if (!err && closed) {
    failed = "close";
    err = closed;
  }
  if (!err) return;
  files::remove_file(path);
  check(err, std::string("cannot ") + failed + " " + path);
}

std::string rename_into(const std::string& dir, const std::string& name, int& attempt) {
  for (; attempt < kMaxNameTries; ++attempt) {
    const std::string to = candidate(dir, name, attempt);
    const int err = files::rename_new(name, to);
    if (err == 0) return to;
    if (err != EEXIST) check(err, "cannot move " + name + " to " + dir + "/");
  }
  fault("no free name for " + name + " in " + dir + "/");
}

// NAME.why written and synced before its article arrives beside it; a .why
// without its article is one a killed run left, and is written anew.
void write_why(const std::string& path, const std::string& why) {
  int fd = -1;
  int err = files::create_new(path, fd);
  if (err == EEXIST) {
    check(files::remove_file(path), "cannot remove the stale " + path);
    err = files::create_new(path, fd);
  }
  check(err, "cannot create " + path);
  fill_new(fd, path, why + "\n");
}

}  // namespace

std::vector<std::string> waiting_articles() {
  std::vector<files::Entry> entries;
  check(files::entries_here(entries), "cannot list the out directory");
  std::erase_if(entries, [](const files::Entry& e) { return !e.plain || e.hidden; });
  std::sort(entries.begin(), entries.end(), [](const files::Entry& a, const files::Entry& b) {
    return a.modified != b.modified ? a.modified < b.modified : a.name < b.name;
  });
  std::vector<std::string> names;
  for (files::Entry& e : entries) names.push_back(std::move(e.name));
  return names;
}

void remove_left_overs() {
  std::vector<files::Entry> entries;
  check(files::entries_here(entries), "cannot list the out directory");
  for (const files::Entry& e : entries)
    if (e.plain && e.name.starts_with(kNewPrefix))
      check(files::remove_file(e.name), "cannot remove " + e.name);
}

std::string read_article(const std::string& name) {
  std::string bytes;
  check(files::read_file(name, kMaxArticle + 1, bytes), "cannot read " + name);
  return bytes;
}

void replace_article(const std::string& name, const std::string& bytes) {
  const std::string fresh = kNewPrefix + name;
  int fd = -1;
  check(files::create_new(fresh, fd), "cannot create " + fresh);
  fill_new(fd, fresh, bytes);
  if (int e = files::replace(fresh, name)) {
    files::remove_file(fresh);
    check(e, "cannot put " + fresh + " in place of " + name);
  }
  check(files::sync_dir(), "cannot sync the out directory");
}

Moved move_to_sent(const std::string& name) {
  ensure_dir(kSentDir);
  int attempt = 0;
  const std::string to = rename_into(kSentDir, name, attempt);
  return {.to = to, .unsynced = settle_move(kSentDir)};
}

Moved move_to_rejected(const std::string& name, const std::string& why) {
  ensure_dir(kRejectedDir);
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    const std::string to = candidate(kRejectedDir, name, attempt);
    if (files::name_taken(to)) continue;
    const std::string why_file = to + kWhyExt;
    write_why(why_file, why);
    if (int err = files::rename_new(name, to)) {
      // No reason stays behind for an article that is not there.
      files::remove_file(why_file);
      check(err, "cannot move " + name + " to " + to);
    }
    return {.to = to, .unsynced = settle_move(kRejectedDir)};
  }
  fault("no free name for " + name + " in " + std::string(kRejectedDir) + "/");
}

}  // namespace artpost
