// The start and the end of a run.
#include "common/run.h"

#include "common/run_token.h"

namespace work {

namespace {

// The fetcher is told that it works inside this run, so that it does not
// take the lock the run holds (a fetcher started by hand must).
void lock_directory() {
  plat::FileId dir;
  if (int err = plat::lock_work_dir(dir)) fail_errno(err, Op::kLock, ".");
  if (dir.valid) plat::set_child_env(run_token::kVariable, run_token::of(dir.dev, dir.ino));
}

// A list under a work file's name would be emptied, replaced or appended to
// by the run itself.
void refuse_list_among_work_files(const std::string& list) {
  plat::Stat listed;
  plat::stat_follow(list, listed);
  for (const char* name : {kNewList, kExchange, kBatch}) {
    plat::Stat work_file;
    plat::stat_follow(name, work_file);
    if (listed.id == work_file.id || plat::names_entry_here(list, name))
      throw failure(Cause::kErrno, plat::access_denied(), Op::kOpen, list, OpenPath::kDirect,
                    Detail::kListIsWorkFile);
  }
}

void clear_left_over(LeftOverNewList how) {
  if (how == LeftOverNewList::kRemoveQuietly) {
    plat::remove_file(kNewList);  // usually not there; nothing depends on it
    return;
  }
  if (file_or_link_exists(kNewList)) {
    if (int err = plat::remove_file(kNewList)) fail_errno(err, Op::kRemove, kNewList);
  }
}

}  // namespace

void begin_run(WorkRun& run, const RunShape& shape) {
  lock_directory();
  refuse_list_among_work_files(run.list_name);
  clear_left_over(shape.left_over);
  open_text(run.list, run.list_name, Links::kFollow);
  run.not_articles = plat::std_stream_files();
}

// The new list goes over the old one in one step before the exchange file
// goes, so no failure or crash can leave the directory without a group list.
void end_run(WorkRun& run, const RunShape& shape) {
  close(run.list.file);
  replace_list(kNewList, run.list_name);
  int err = plat::remove_file(kExchange);
  if (err && (shape.exchange_at_end == ExchangeAtEnd::kMustBeThere || !plat::is_missing(err)))
    fail_errno(err, Op::kRemove, kExchange);
}

}  // namespace work
