// In-process tests of the shared work-file layer: line rules, the last-word
// rule, batch headers and the torn-tail check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/batch.h"
#include "common/text_rules.h"
#include "common/work.h"
#include "platform/long_path.h"
#include "tolvera/settings.h"
#include "tolvera2/settings.h"

namespace {

// Puts the given bytes into a new file under /tmp for the length of one scope. The object owns
// both the descriptor and the name, so a caller must not close fd() or use path() after the object
// is gone.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/common_test.XXXXXX";
    // mkstemp overwrites the X's in place, so the name has to be a writable array and can be
    // copied to path_ only after the call.
    fd_ = mkstemp(name);
    path_ = name;
    // An EXPECT, because an ASSERT returns from its function and cannot be used in a constructor.
    // The write leaves the descriptor's offset behind the last byte, so a user of fd() does not
    // start at 0.
    EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~TempFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

// Splits the bytes under one edition's rules, asking at_end before each read because a read past
// the end can throw. The file is declared before the reader and so outlives it.
std::vector<std::string> read_all(const std::string& bytes, const work::LineRules& rules) {
  TempFile f(bytes);
  work::TextReader r;
  work::open_text(r, f.path(), work::Links::kFollow);
  std::vector<std::string> lines;
  while (!work::at_end(r)) lines.push_back(work::read_line(r, rules));
  return lines;
}

using Lines = std::vector<std::string>;

struct LineCase {
  const char* what;
  std::string bytes;
  Lines tolvera;
  Lines tolvera2;
};

TEST(LineRules, BothEditions) {
  // The explicit length 5 keeps the bytes behind the NUL; built from the literal alone, the string
  // would end after "a".
  const std::string nul("a\0b\r\n", 5);
  const std::string long_line = std::string(300, 'x') + "\r\nnext\r\n";
  // The editions differ in three rows. A CR right after a plain LF is data for tolvera but ends
  // the line for tolvera2; a NUL is dropped by the first and kept by the second; of 300 x's
  // tolvera2 keeps 255, and the other 45 do not spill into the next line. The last literal is
  // split because "\x1a" followed directly by "a" would be read as one longer hex escape.
  const LineCase cases[] = {
      {"CR LF", "a\r\nb\r\n", {"a", "b"}, {"a", "b"}},
      {"CR alone", "a\rb\r", {"a", "b"}, {"a", "b"}},
      {"LF alone is a byte", "a\nb\n", {"a\nb\n"}, {"a\nb\n"}},
      {"CR after a plain LF", "a\n\rb\r\nc", {"a\n\rb", "c"}, {"a\n", "b", "c"}},
      {"CR CR gives an empty line", "a\r\r\nb", {"a", "", "b"}, {"a", "", "b"}},
      {"Ctrl-Z ends the file", "a\r\nb\x1a\r\nc\r\n", {"a", "b"}, {"a", "b"}},
      {"end of file inside a line", "a\r\nbc", {"a", "bc"}, {"a", "bc"}},
      {"NUL", nul, {"ab"}, {std::string("a\0b", 3)}},
      {"long line", long_line, {std::string(300, 'x'), "next"}, {std::string(255, 'x'), "next"}},
      {"empty file", "", {}, {}},
      {"Ctrl-Z first",
       "\x1a"
       "a\r\n",
       {},
       {}},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(read_all(c.bytes, tolvera::kLines), c.tolvera) << c.what;
    EXPECT_EQ(read_all(c.bytes, tolvera2::kLines), c.tolvera2) << c.what;
  }
}

// One reader serves all three reads. The tolvera2 read at the end gives an empty line and leaves
// the reader there, so the tolvera read that follows meets the same end and must throw.
TEST(LineRules, ReadAtTheEnd) {
  TempFile f("a\r\n");
  work::TextReader r;
  work::open_text(r, f.path(), work::Links::kFollow);
  EXPECT_EQ(work::read_line(r, tolvera2::kLines), "a");
  EXPECT_EQ(work::read_line(r, tolvera2::kLines), "");  // no failure
  try {
    work::read_line(r, tolvera::kLines);
    ADD_FAILURE() << "a read past the end must fail for tolvera";
  } catch (const work::Failure& fail) {
    EXPECT_EQ(fail.cause, work::Cause::kPastEnd);
  }
}

// The word starts one character after the last space. Without a space the first character is still
// skipped, so "noblank" gives "oblank" and "x" gives nothing. A tab does not count as a space,
// which is why "a\tb" loses only its "a".
TEST(LastWord, Rule) {
  const std::pair<std::string, std::string> cases[] = {
      {"one two three", "three"},
      {"12 alt.test", "alt.test"},
      {"ends in blank ", ""},
      {"noblank", "oblank"},
      {" lead", "lead"},
      {"x", ""},
      {"", ""},
      {"a\tb", "\tb"},
      {"a  b", "b"},
  };
  for (const auto& [line, word] : cases) EXPECT_EQ(text::last_word(line), word) << line;
}

TEST(BatchHeader, Bytes) {
  EXPECT_EQ(work::batch_header(512), "#! rnews 512\n");
  EXPECT_EQ(work::batch_header(1), "#! rnews 1\n");
  // This size does not fit in 32 bits: cut to them it would print as 705032704.
  EXPECT_EQ(work::batch_header(5000000000ull), "#! rnews 5000000000\n");
}

struct TailCase {
  const char* what;
  std::string bytes;
  std::size_t keep;  // length after the check
};

// An entry that breaks off, in its header or its article, is cut back to the end of the last whole
// entry, and so are trailing NULs. Bytes that cannot be the start of an entry are kept to the end
// of the file.
TEST(TornTail, CutsOnlyWhatAKilledRunLeft) {
  const std::string e1 = "#! rnews 3\nabc";
  const std::string e2 = "#! rnews 12\nhello world\n";
  const std::string nuls(100, '\0');
  // e1 is 14 bytes long, 11 of header and 3 of article. Behind it, a header that promises 10 bytes
  // with only 3 present gives keep = 14, whereas "garbage" gives 14 + 7 = 21. The 31 in the
  // 21-digit row is 9 bytes of tag, 21 digits and the line feed.
  const TailCase cases[] = {
      {"empty", "", 0},
      {"clean chain", e1 + e2, e1.size() + e2.size()},
      {"short article", e1 + "#! rnews 10\nabc", e1.size()},
      {"header cut in the tag", e1 + "#! rn", e1.size()},
      {"header cut in the digits", e1 + "#! rnews 12", e1.size()},
      {"NUL bytes after the last entry", e1 + nuls, e1.size()},
      {"only the first entry torn", "#! rnews 99\nabc", 0},
      {"foreign from the start", "hello\n" + e1, 6 + e1.size()},
      {"garbage after an entry", e1 + "garbage", e1.size() + 7},
      // Sizes are 64-bit: up to 20 digits are a header, more (or a value
      // past 2^64-1) are not.
      {"eleven digits cut in the header", e1 + "#! rnews 12345678901", e1.size()},
      {"eleven-digit article cut short", e1 + "#! rnews 10000000000\nabc", e1.size()},
      {"largest size cut in the header", e1 + "#! rnews 18446744073709551615", e1.size()},
      {"21 digits are not ours", e1 + "#! rnews 100000000000000000000\n", e1.size() + 31},
      {"past 2^64-1 is not ours", e1 + "#! rnews 18446744073709551616\n", e1.size() + 30},
      {"no digits", e1 + "#! rnews \nabc", e1.size() + 13},
      {"Ctrl-Z after an entry", e1 + "\x1a", e1.size() + 1},
  };
  for (const TailCase& c : cases) {
    TempFile f(c.bytes);
    std::uint64_t keep = 0;
    // The return value is a status, 0 for success; the length comes back through keep. Only that
    // length is checked here, not the size of the file afterwards.
    EXPECT_EQ(work::torn_tail_cut(f.fd(), c.bytes.size(), keep), 0) << c.what;
    EXPECT_EQ(keep, c.keep) << c.what;
  }
}

// ---- long names for Windows ----------------------------------------------------

struct LongCase {
  const char* name;
  std::wstring given, wanted;  // the tail after a long common stem
};

TEST(LongForm, AbsoluteNamesPastMaxPathTakeThePrefixAndAreResolved) {
  // 250 characters bring the absolute drive and share names to the limit before any step is
  // resolved: the name in the ".. stops at the drive" row has 261 characters as given but only 255
  // once resolved, and still takes the prefix. A name already in the form keeps its "." step, and
  // a short name keeps its "..".
  const std::wstring stem(250, L'd');
  const std::vector<LongCase> cases = {
      {"drive", L"C:\\" + stem + L"\\news\\groups.id",
       L"\\\\?\\C:\\" + stem + L"\\news\\groups.id"},
      {"slashes and steps", L"c:/" + stem + L"/./a//b/../groups.id",
       L"\\\\?\\c:\\" + stem + L"\\a\\groups.id"},
      {".. stops at the drive", L"C:\\..\\..\\" + stem + L"\\x", L"\\\\?\\C:\\" + stem + L"\\x"},
      {"UNC", L"\\\\server\\share\\" + stem + L"\\x",
       L"\\\\?\\UNC\\server\\share\\" + stem + L"\\x"},
      {".. stops at the share", L"\\\\server\\share\\..\\..\\" + stem + L"\\x",
       L"\\\\?\\UNC\\server\\share\\" + stem + L"\\x"},
      {"already in the form", L"\\\\?\\C:\\" + stem + L"\\.\\x", L"\\\\?\\C:\\" + stem + L"\\.\\x"},
      {"a device name", L"\\\\.\\" + stem, L"\\\\.\\" + stem},
      {"relative", stem + L"\\" + stem, stem + L"\\" + stem},
      {"short", L"C:\\news\\..\\groups.id", L"C:\\news\\..\\groups.id"},
  };
  for (const LongCase& c : cases) EXPECT_EQ(text::long_form(c.given), c.wanted) << c.name;
}

// The shortest name that takes the form is MAX_PATH long: with its NUL it
// would not fit.
TEST(LongForm, TheLimitIsMaxPathWithItsNul) {
  // The drive and backslash take 3 characters, so this name has kMaxPath - 1 and its NUL fills the
  // last place. One more character tips it over.
  const std::wstring fits = L"C:\\" + std::wstring(text::kMaxPath - 4, L'x');
  const std::wstring over = fits + L"y";
  EXPECT_EQ(text::long_form(fits), fits);
  EXPECT_EQ(text::long_form(over), L"\\\\?\\" + over);
}

}  // namespace
