// The batch file, the search for article files and the batching of articles.
#include "common/batch.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace work {

namespace {

constexpr char kTag[] = "#! rnews ";
constexpr std::size_t kTagLen = sizeof kTag - 1;
constexpr std::size_t kMaxDigits = 20;  // any 64-bit size
constexpr std::size_t kMaxHeader = kTagLen + kMaxDigits + 1;

// A descriptor reached through the access fallback fails later calls with
// an access error; what matters to the user is what refused read-write access.
int as_reported(int err, int refused_rdwr) {
  if (refused_rdwr && plat::is_wrong_access(err)) return refused_rdwr;
  return err;
}

[[noreturn]] void fail_on(int err, int refused_rdwr, Op op, const std::string& name) {
  const int reported = as_reported(err, refused_rdwr);
  const bool refused = refused_rdwr != 0 && reported == refused_rdwr;
  fail_errno(reported, op, name, refused ? OpenPath::kThroughFallback : OpenPath::kDirect);
}

// Read-write, then write-only, then read-only when the file system refuses.
int open_with_fallback(const std::string& name, plat::OpenFlags flags, AccessFallback fallback,
                       plat::Fd& fd, int& refused, plat::Stat& st) {
  refused = 0;
  int err = plat::open_file(name, plat::Access::kReadWrite, flags, fd, st);
  if (!err || fallback == AccessFallback::kNone || !plat::is_refused(err)) return err;
  refused = err;
  if (!plat::open_file(name, plat::Access::kWriteOnly, flags, fd, st)) return 0;
  if (!plat::open_file(name, plat::Access::kReadOnly, flags, fd, st)) return 0;
  return err;
}

[[noreturn]] void fail_open(int err, AccessFallback fallback, const std::string& name) {
  fail_errno(err, Op::kOpen, name,
             fallback == AccessFallback::kNone ? OpenPath::kDirect : OpenPath::kThroughFallback);
}

}  // namespace

std::string batch_header(std::uint64_t size) {
  return std::string(kTag) + std::to_string(size) + "\n";
}

// ---- the batch file ----------------------------------------------------------

namespace {

enum class Parse { kHeader, kPrefix, kForeign };

// Looks at the bytes where an entry should start.
Parse parse_header(const unsigned char* p, std::size_t n, std::size_t& hlen, std::uint64_t& size) {
  std::size_t i = 0;
  for (; i < n && i < kTagLen; ++i)
    if (p[i] != static_cast<unsigned char>(kTag[i])) return Parse::kForeign;
  if (i < kTagLen) return Parse::kPrefix;
  size = 0;
  std::size_t digits = 0;
  for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
    const unsigned digit = p[i] - '0';
    if (++digits > kMaxDigits || size > (UINT64_MAX - digit) / 10) return Parse::kForeign;
    size = size * 10 + digit;
  }
  if (i == n) return Parse::kPrefix;
  if (digits == 0 || p[i] != '\n') return Parse::kForeign;
  hlen = i + 1;
  return Parse::kHeader;
}

int only_nul(plat::Fd fd, std::uint64_t from, std::uint64_t len, bool& nul) {
  static unsigned char buf[kCopyBlock];
  nul = false;
  while (from < len) {
    std::size_t got = 0;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, len - from));
    if (int err = plat::read_at(fd, from, buf, want, got)) return err;
    if (got == 0) return 0;
    for (std::size_t i = 0; i < got; ++i)
      if (buf[i] != 0) return 0;
    from += got;
  }
  nul = true;
  return 0;
}

}  // namespace

int torn_tail_cut(plat::Fd fd, std::uint64_t len, std::uint64_t& keep) {
  keep = len;
  std::uint64_t pos = 0;
  while (pos < len) {
    unsigned char hdr[kMaxHeader];
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof hdr, len - pos));
    std::size_t got = 0;
    if (int err = plat::read_at(fd, pos, hdr, want, got)) return err;
    if (got != want) return 0;  // changed under us: not ours to judge
    std::size_t hlen = 0;
    std::uint64_t size = 0;
    switch (parse_header(hdr, got, hlen, size)) {
      case Parse::kHeader:
        if (len - pos - hlen < size) {
          keep = pos;  // its article was cut short
          return 0;
        }
        pos += hlen + size;
        break;
      case Parse::kPrefix:
        keep = pos;  // a header cut short at the file's end
        return 0;
      case Parse::kForeign: {
        bool nul = false;
        int err = only_nul(fd, pos, len, nul);
        if (nul) keep = pos;
        return err;
      }
    }
  }
  return 0;
}

void open_batch(Batch& b, const BatchOpening& how) {
  b.file.name = kBatch;
  plat::Stat opened;  // the batch file is asked again below, each failure reported as its own
  int err = open_with_fallback(kBatch, {}, how.access_fallback, b.file.fd, b.refused_rdwr, opened);
  if (plat::is_missing(err)) {
    // Created only when absent: an exclusive create never empties a batch.
    plat::Fd fd = plat::kNoFd;
    err = plat::open_file(kBatch, plat::Access::kWriteOnly, {.create_excl = true}, fd);
    if (err == 0) {
      b.created = true;
      if ((err = plat::close_file(fd))) fail_errno(err, Op::kClose, kBatch);
    } else if (!plat::is_existing(err)) {
      fail_errno(err, Op::kCreate, kBatch);
    }
    err = open_with_fallback(kBatch, {}, how.access_fallback, b.file.fd, b.refused_rdwr, opened);
  }
  if (err) fail_open(err, how.access_fallback, kBatch);

  plat::Stat st;
  if (int e = plat::stat_fd(b.file.fd, st)) fail_on(e, b.refused_rdwr, Op::kLength, kBatch);
  b.id = st.id;
  std::uint64_t len = 0;
  if (int e = plat::file_length(b.file.fd, len)) fail_on(e, b.refused_rdwr, Op::kLength, kBatch);
  // A write-only descriptor cannot look at what a killed run left.
  b.readable = b.refused_rdwr == 0 || how.access_fallback == AccessFallback::kNone;
  if (how.tail_check == TailCheck::kCutTornTail && b.readable) {
    std::uint64_t cut = len;
    if (int e = torn_tail_cut(b.file.fd, len, cut)) fail_on(e, b.refused_rdwr, Op::kRead, kBatch);
    if (cut < len) {
      if (int e = plat::cut_to(b.file.fd, cut)) fail_on(e, b.refused_rdwr, Op::kCut, kBatch);
      len = cut;
    }
  }
  if (int e = plat::seek_to(b.file.fd, len)) fail_on(e, b.refused_rdwr, Op::kSeek, kBatch);
  b.end = len;
  b.synced = len;
}

void close_batch(Batch& b) {
  close(b.file);
}

// ---- directory search ----------------------------------------------------------

ArticleSearch::~ArticleSearch() {
  plat::dir_end(scan);
}

namespace {
bool is_one_of(const std::vector<plat::FileId>& ids, const plat::FileId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A file number that none of the excluded files has rules them all out; the
// open file is compared with them all the same.
bool may_be_excluded(const ArticleSearch& s, std::uint64_t file_no) {
  if (file_no == 0) return true;
  return std::any_of(s.exclude.begin(), s.exclude.end(),
                     [&](const plat::FileId& id) { return id.ino == file_no; });
}

bool needs_no_look(const ArticleSearch& s, plat::Kind kind, std::uint64_t file_no) {
  if (kind != plat::Kind::kRegular) return false;
  switch (s.look) {
    case LookAtEach::kYes:
      return false;
    case LookAtEach::kWhereTheEntryDoesNotSay:
      return true;
    case LookAtEach::kWhereTheEntryMayBeExcluded:
      return !may_be_excluded(s, file_no);
  }
  return false;
}
}  // namespace

bool find_next(ArticleSearch& s, Entry& e) {
  std::string name;
  plat::Kind kind = plat::Kind::kUnknown;
  std::uint64_t file_no = 0;
  while (plat::dir_next(s.scan, name, kind, file_no)) {
    if (name.empty() || name.find('.') != std::string::npos) continue;
    if (kind == plat::Kind::kLink || kind == plat::Kind::kOther) continue;
    e.name = name;
    if (needs_no_look(s, kind, file_no)) {
      e.size = 0;
      e.compared = false;
      return true;
    }
    plat::Stat st;
    if (plat::stat_name(name, st) || st.kind != plat::Kind::kRegular) continue;
    if (is_one_of(s.exclude, st.id)) continue;
    e.size = st.size;
    e.compared = true;
    return true;
  }
  return false;
}

bool find_first(ArticleSearch& s, Entry& e) {
  plat::dir_end(s.scan);
  s.scan = nullptr;
  // A directory that cannot be searched holds no articles for us.
  if (plat::dir_begin(s.scan)) return false;
  return find_next(s, e);
}

// ---- article batching --------------------------------------------------------

namespace {

// Takes an incomplete entry back out, so the importer never meets a torn one.
[[noreturn]] void undo_entry(Batch& b, std::uint64_t start, int err, int refused, Op op,
                             const std::string& name) {
  plat::cut_to(b.file.fd, start);
  plat::seek_to(b.file.fd, start);
  b.end = start;
  fail_on(err, refused, op, name);
}

// An article appended whose file waits for its entry to be durable.
struct Appended {
  std::string name;
  plat::FileId id;          // the file that was copied
  std::uint64_t start = 0;  // where its entry starts
  std::uint64_t end = 0;    // where it ends (the start, for an empty article)
};

// What went wrong in settling the waiting articles; err 0 when nothing did.
struct Unsettled {
  int err = 0;
  int refused = 0;
  Op op = Op::kNone;
  std::string name;
};

// The batch file's entries made durable: its data, and its name when this
// run made it.
int sync_batch(Batch& b) {
  if (b.end == b.synced && !b.created) return 0;
  if (int err = plat::sync_data(b.file.fd)) return err;
  if (b.created) {
    if (int err = plat::sync_dir_of(kBatch)) return err;
    b.created = false;
  }
  b.synced = b.end;
  return 0;
}

// Cuts the batch file back to `keep` and makes that durable; a failure here
// leaves entries whose articles stay, to be appended again, never a loss.
void cut_back(Batch& b, std::uint64_t keep) {
  if (plat::cut_to(b.file.fd, keep) != 0) return;
  plat::seek_to(b.file.fd, keep);
  b.end = keep;
  if (plat::sync_data(b.file.fd) == 0) b.synced = keep;
}

// True when the name still holds the file that was copied.
bool still_there(const Appended& a) {
  plat::Stat st;
  return plat::stat_name(a.name, st) == 0 && st.kind == plat::Kind::kRegular && st.id == a.id;
}

// The appended articles since the batch file's last sync: a group commit.
// Their files are deleted only after one sync has made their entries
// durable, so a power cut can take back entries only while their articles
// are still there.
class GroupCommit {
 public:
  GroupCommit(Batch& b, BatchSteps& steps) : b_(b), steps_(steps) {}
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;
  // On the way out of a failure or a break: what was appended is settled
  // all the same; the failure that is already on its way is the one told.
  ~GroupCommit() {
    if (!waiting_.empty()) settle();
  }

  void add(Appended a) {
    bytes_ += a.end - a.start;
    names_.insert(a.name);
    waiting_.push_back(std::move(a));
  }
  bool full() const { return waiting_.size() >= kCommitArticles || bytes_ >= kCommitBytes; }
  // Already appended and waiting: a file system that returns a name twice
  // must not make it two entries.
  bool holds(const std::string& name) const { return names_.count(name) != 0; }

  void commit() {
    const Unsettled u = settle();
    if (u.err) fail_on(u.err, u.refused, u.op, u.name);
  }

 private:
  // Syncs, then deletes in the order appended, each article's progress step
  // after its deletion. A sync that fails takes the
  // waiting entries back out and leaves their articles; a deletion that
  // fails cuts the batch back before that entry (after it, when the file has
  // gone meanwhile: the entry is then its only copy), and that article and
  // those after it stay, to be appended once by a later run.
  Unsettled settle() {
    std::vector<Appended> waiting;
    waiting.swap(waiting_);
    names_.clear();
    bytes_ = 0;
    Unsettled u;
    if (waiting.empty()) return u;
    if (int err = sync_batch(b_)) {
      cut_back(b_, waiting.front().start);
      return {.err = err, .refused = b_.refused_rdwr, .op = Op::kSync, .name = kBatch};
    }
    for (const Appended& a : waiting) {
      if (int err = plat::remove_file(a.name)) {
        cut_back(b_, still_there(a) ? a.start : a.end);
        return {.err = err, .refused = 0, .op = Op::kRemove, .name = a.name};
      }
      steps_.after_append();
    }
    return u;
  }

  Batch& b_;
  BatchSteps& steps_;
  std::vector<Appended> waiting_;
  std::unordered_set<std::string> names_;
  std::uint64_t bytes_ = 0;
};

// Appends one article file as one entry and closes it; its deletion waits in
// `commit`. False when the open file turned out to be one of `exclude`: it
// is left as it is.
bool append_article(Batch& b, const Entry& e, const Batching& how,
                    const std::vector<plat::FileId>& exclude, GroupCommit& commit) {
  File art;
  art.name = e.name;
  int art_refused = 0;
  plat::Stat opened;
  if (int err = open_with_fallback(e.name, {.no_follow = true, .nonblocking_kept = true},
                                   how.article_access, art.fd, art_refused, opened))
    fail_open(err, how.article_access, e.name);
  if (!e.compared && is_one_of(exclude, opened.id)) return false;

  // The open file's size is its length as the copy starts. A search that did
  // not look at the file leaves its size to the open, which looks at the
  // same file under the same name: the size the search would have found.
  const std::uint64_t size =
      how.size_from == SizeFrom::kOpenFile || !e.compared ? opened.size : e.size;
  const std::uint64_t start = b.end;
  // An empty file holds no article; an entry of size 0 would make importers
  // drop the rest of the batch.
  if (size > 0) {
    const std::string header = batch_header(size);
    std::size_t put = 0;
    // The header goes out with the first block, in the room left before it:
    // a small article is one write.
    static unsigned char room[kMaxHeader + kCopyBlock];
    unsigned char* const buf = room + kMaxHeader;
    std::size_t pending_header = header.size();
    std::memcpy(buf - pending_header, header.data(), pending_header);
    std::uint64_t done = 0;
    for (;;) {
      std::uint64_t avail = size;
      if (how.size_from == SizeFrom::kOpenFile && done > 0) {
        // Asked anew each round (the first has just asked), and never beyond
        // what the header promised.
        std::uint64_t now = 0;
        if (int err = plat::file_length(art.fd, now))
          undo_entry(b, start, err, art_refused, Op::kLength, e.name);
        avail = std::min(now, size);
      }
      std::size_t block = static_cast<std::size_t>(
          std::min<std::uint64_t>(kCopyBlock, avail > done ? avail - done : 0));
      std::size_t got = 0;
      if (block > 0) {
        if (int err = plat::read_some(art.fd, buf, block, got))
          undo_entry(b, start, err, art_refused, Op::kRead, e.name);
      }
      if (got > 0 || pending_header > 0) {
        if (int err = plat::write_all(b.file.fd, buf - pending_header, pending_header + got, put))
          undo_entry(b, start, err, b.refused_rdwr, Op::kWrite, kBatch);
        pending_header = 0;
      }
      done += got;
      if (block != kCopyBlock || got < block) break;
    }
    // A file that shrank under us would leave a body shorter than its header.
    if (done != size) undo_entry(b, start, plat::device_fault(), 0, Op::kRead, e.name);
    b.end = start + header.size() + size;
  }
  // From here on the entry is complete and stays, whatever fails, unless
  // its article does: a close that fails leaves both.
  close(art);
  commit.add({.name = e.name, .id = opened.id, .start = start, .end = b.end});
  return true;
}

}  // namespace

bool batch_articles(Batch& b, const Batching& how, const std::vector<plat::FileId>& exclude) {
  ArticleSearch s;
  s.exclude = exclude;
  s.exclude.push_back(b.id);
  // A size taken from the open file needs no look at the file beforehand:
  // the open file is compared with the excluded ones instead. The search's
  // size is the open's too for a file nobody changes meanwhile, so only a
  // file that may be an excluded one is looked at, and left out unopened.
  s.look = how.size_from == SizeFrom::kOpenFile ? LookAtEach::kWhereTheEntryDoesNotSay
                                                : LookAtEach::kWhereTheEntryMayBeExcluded;
  GroupCommit commit(b, *how.steps);
  Entry e;
  bool found = find_first(s, e);
  while (found) {
    if (commit.holds(e.name)) {
      found = find_next(s, e);
      continue;
    }
    // The search compared every file whose size it gives; only a file it
    // did not look at can turn out to be excluded, and then it is no article.
    how.steps->before_append();
    const bool appended = append_article(b, e, how, s.exclude, commit);
    if (commit.full()) commit.commit();
    found = find_next(s, e);
    if (appended && how.steps->stop()) {
      commit.commit();
      return true;
    }
  }
  commit.commit();
  return false;
}

}  // namespace work
