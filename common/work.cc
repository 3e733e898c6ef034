// Files, text lines, the exchange with the fetcher and the group list's
// replacement.
#include "common/work.h"

namespace work {

Failure failure(Cause cause, int err, Op op, const std::string& name, OpenPath path,
                Detail detail) {
  return Failure{
      .cause = cause, .err = err, .op = op, .name = name, .path = path, .detail = detail};
}

void fail(Cause cause, int err, Op op, const std::string& name, Detail detail) {
  throw failure(cause, err, op, name, OpenPath::kDirect, detail);
}

void fail_errno(int err, Op op, const std::string& name, OpenPath path) {
  throw failure(plat::is_break(err) ? Cause::kBreak : Cause::kErrno, err, op, name, path);
}

// ---- open files ----------------------------------------------------------------

File::~File() {
  if (fd != plat::kNoFd) plat::close_file(fd);
}

void open_or_fail(File& f, const std::string& name, plat::Access access, plat::OpenFlags flags,
                  Op op) {
  f.name = name;
  if (int err = plat::open_file(name, access, flags, f.fd)) fail_errno(err, op, name);
}

void close(File& f) {
  plat::Fd fd = f.fd;
  f.fd = plat::kNoFd;
  if (int err = plat::close_file(fd)) fail_errno(err, Op::kClose, f.name);
}

void write_bytes(File& f, const void* data, std::size_t n) {
  std::size_t put = 0;
  if (int err = plat::write_all(f.fd, data, n, put)) fail_errno(err, Op::kWrite, f.name);
}

// ---- text lines ------------------------------------------------------------

namespace {

// The next byte, or -1 at the end of the file; a Ctrl-Z is the end for good.
int peek_byte(TextReader& r) {
  if (r.ended) return -1;
  if (r.pos == r.len) {
    r.pos = r.len = 0;
    if (int err = plat::read_some(r.file.fd, r.buf, sizeof r.buf, r.len))
      fail_errno(err, Op::kRead, r.file.name);
    if (r.len == 0) {
      r.ended = true;
      return -1;
    }
  }
  if (r.buf[r.pos] == kCtrlZ) {
    r.ended = true;
    return -1;
  }
  return r.buf[r.pos];
}

int next_byte(TextReader& r) {
  int c = peek_byte(r);
  if (c >= 0) ++r.pos;
  return c;
}

}  // namespace

void open_text(TextReader& r, const std::string& name, Links links) {
  open_or_fail(r.file, name, plat::Access::kReadOnly, {.no_follow = links == Links::kRefuse});
}

bool at_end(TextReader& r) {
  return peek_byte(r) < 0;
}

std::string read_line(TextReader& r, const LineRules& rules) {
  if (at_end(r)) {
    if (rules.empty_at_end) return "";
    fail(Cause::kPastEnd, 0, Op::kRead, r.file.name,
         r.lf_line_ends ? Detail::kLfLineEnds : Detail::kNone);
  }
  std::string line;
  bool after_plain_lf = false;
  bool held_lf = false;
  bool ended_by_cr = false;
  for (int c = next_byte(r); c >= 0; c = next_byte(r)) {
    if (c == '\r' && !(rules.lf_then_cr_plain && after_plain_lf)) {
      if (peek_byte(r) == '\n') next_byte(r);
      ended_by_cr = true;
      break;
    }
    if (c == 0 && !rules.keep_nul) continue;
    after_plain_lf = c == '\n';
    held_lf = held_lf || after_plain_lf;
    // The rest of an over-long line is read and dropped, up to its end.
    if (rules.max_len == 0 || line.size() < rules.max_len) line.push_back(static_cast<char>(c));
  }
  if (r.lines++ == 0) r.lf_line_ends = held_lf && !ended_by_cr;
  return line;
}

void write_line(File& f, const std::string& line) {
  std::string out = line + text::kLineEnd;
  write_bytes(f, out.data(), out.size());
}

// ---- the exchange with the fetcher ---------------------------------------------

// The old exchange file goes and a new one is made: emptying it in place
// costs far more on some file systems, and a link planted under its name is
// removed rather than written through.
void create_exchange(File& f) {
  if (int err = plat::remove_file(kExchange); err && !plat::is_missing(err))
    fail_errno(err, Op::kCreate, kExchange);
  open_or_fail(f, kExchange, plat::Access::kWriteOnly, {.create_excl = true, .no_follow = true},
               Op::kCreate);
}

void finish_hand_over(File& f, const std::string& line) {
  write_line(f, line);
  close(f);
}

std::string read_back(const LineRules& rules) {
  TextReader r;
  open_text(r, kExchange, Links::kRefuse);
  std::string line = read_line(r, rules);
  close(r.file);
  return line;
}

std::string upper_ascii(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// ---- the existence test ----------------------------------------------------------

bool file_or_link_exists(const std::string& name) {
  plat::Stat st;
  if (plat::stat_name(name, st)) return false;
  return st.kind == plat::Kind::kRegular || st.kind == plat::Kind::kLink;
}

// ---- replacing the group list ----------------------------------------------------

namespace {

// The new list copied beside a list on another file system, then renamed
// over it, so that the list is still replaced in one step.
void replace_across(const std::string& new_list, const std::string& target) {
  const std::string beside = target + ".new";
  if (int err = plat::remove_file(beside); err && !plat::is_missing(err))
    fail_errno(err, Op::kRemove, beside);
  File in, out;
  open_or_fail(in, new_list, plat::Access::kReadOnly, {});
  open_or_fail(out, beside, plat::Access::kWriteOnly, {.create_excl = true}, Op::kCreate);
  auto undo = [&](int err, Op op, const std::string& name) {
    plat::close_file(out.fd);
    out.fd = plat::kNoFd;
    plat::remove_file(beside);
    fail_errno(err, op, name);
  };
  unsigned char buf[kCopyBlock];
  for (;;) {
    std::size_t got = 0, put = 0;
    if (int err = plat::read_some(in.fd, buf, sizeof buf, got)) undo(err, Op::kRead, new_list);
    if (got == 0) break;
    if (int err = plat::write_all(out.fd, buf, got, put)) undo(err, Op::kWrite, beside);
  }
  if (int err = plat::copy_mode(target, out.fd)) undo(err, Op::kWrite, beside);
  if (int err = plat::sync_file(out.fd)) undo(err, Op::kSync, beside);
  int err = plat::close_file(out.fd);
  out.fd = plat::kNoFd;
  if (err) undo(err, Op::kClose, beside);
  if ((err = plat::rename_file(beside, target))) undo(err, Op::kRename, beside);
  close(in);
  if ((err = plat::sync_dir_of(target))) fail_errno(err, Op::kSync, target);
  if ((err = plat::remove_file(new_list))) fail_errno(err, Op::kRemove, new_list);
}

}  // namespace

void replace_list(const std::string& new_list, const std::string& list) {
  const std::string target = plat::link_target(list);
  File f;
  open_or_fail(f, new_list, plat::Access::kReadOnly, {});
  if (int err = plat::copy_mode(target, f.fd)) fail_errno(err, Op::kWrite, new_list);
  if (int err = plat::sync_file(f.fd)) fail_errno(err, Op::kSync, new_list);
  close(f);
  int err = plat::rename_file(new_list, target);
  if (plat::is_other_file_system(err)) return replace_across(new_list, target);
  if (err) fail_errno(err, Op::kRename, new_list);
  if ((err = plat::sync_dir_of(target))) fail_errno(err, Op::kSync, target);
}

}  // namespace work
