// The batch file, the search for article files and the batching of
// articles, the same for both drivers; what differs is what each driver
// passes in. Failures are thrown as work.h says.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/work.h"
#include "platform/platform.h"

namespace work {

// ---- the batch file ----------------------------------------------------------

std::string batch_header(std::uint64_t size);

struct Batch {
  File file;
  std::uint64_t end = 0;     // where the next entry starts
  std::uint64_t synced = 0;  // how far the entries are known durable
  int refused_rdwr = 0;      // errno that refused read-write access, if any
  bool readable = true;
  // Made by this opening: its name is durable only with the directory's sync.
  bool created = false;
  plat::FileId id;
};

// What is tried when the file system refuses read-write access.
enum class AccessFallback {
  kNone,                   // the refusal is the failure
  kWriteOnlyThenReadOnly,  // then write-only, then read-only
};

enum class TailCheck {
  kSkip,
  kCutTornTail,  // cut back a torn last entry left by a killed run
};

struct BatchOpening {
  AccessFallback access_fallback;
  TailCheck tail_check;
};

void open_batch(Batch& b, const BatchOpening& how);
void close_batch(Batch& b);
// Sets `keep` to the length a batch file is cut back to so that it ends after
// its last complete entry; `len` itself when nothing needs cutting or the
// file does not chain from its start (then it is not ours to touch).
// Returns the error of a read that failed.
int torn_tail_cut(plat::Fd fd, std::uint64_t len, std::uint64_t& keep);

// ---- directory search ----------------------------------------------------------

struct Entry {
  std::string name;
  std::uint64_t size = 0;  // from the directory entry, when it was looked at
  // The search has compared the file with the excluded ones; otherwise the
  // open file must be.
  bool compared = true;
};

// Whether the search looks at each file or trusts what the directory entry
// says of its type where it says it; the last also looks where the entry's
// file number is one of the excluded files'.
enum class LookAtEach { kYes, kWhereTheEntryDoesNotSay, kWhereTheEntryMayBeExcluded };

// Names without extension that are plain files, never one of `exclude`.
struct ArticleSearch {
  plat::DirScan* scan = nullptr;
  std::vector<plat::FileId> exclude;
  LookAtEach look = LookAtEach::kYes;
  ArticleSearch() = default;
  ArticleSearch(const ArticleSearch&) = delete;
  ArticleSearch& operator=(const ArticleSearch&) = delete;
  ~ArticleSearch();
};

bool find_first(ArticleSearch& s, Entry& e);
bool find_next(ArticleSearch& s, Entry& e);

// ---- article batching --------------------------------------------------------

// Where an entry's header takes the article's size from.
enum class SizeFrom {
  kSearch,    // the directory entry the search found
  kOpenFile,  // the open file, asked anew as it is copied
};

// What a driver does around each article it batches.
class BatchSteps {
 public:
  virtual void before_append() {}
  // Once the article's entry is durable and its file deleted; with the
  // deletions of a group commit, after the stop check of the same article.
  virtual void after_append() {}
  // True ends the batching after the article just appended.
  virtual bool stop() { return false; }

 protected:
  ~BatchSteps() = default;
};

struct Batching {
  AccessFallback article_access;  // a read-only article is opened too, or refused
  SizeFrom size_from;
  BatchSteps* steps;
};

// The deletions of appended articles wait for one sync of the batch file,
// taken when so many articles or bytes have gathered, and at the end.
inline constexpr std::size_t kCommitArticles = 1024;
inline constexpr std::uint64_t kCommitBytes = 32u << 20;

// All article files of the current directory, each appended as one entry
// and deleted once its entry is durable. An entry cut short by a failure is
// taken back out of the batch file before the failure goes on; on every way
// out (the stop check, a failure, a break thrown by a step) the articles
// appended so far are synced and deleted first. Returns true when the stop
// check ended it.
bool batch_articles(Batch& b, const Batching& how, const std::vector<plat::FileId>& exclude);

}  // namespace work
