// Each call of the file layer that puts an article or the group line in
// place, failed through the file seam (artpull/file_seam.h): the run says
// what failed and that it broke off, every complete article stays under its
// name and nothing partial under any, and group.id holds the mark of the
// last article safely on disk, or the line as it was. The same rows in the
// test process and in the seam build of the program, both asked through the
// settings of the call.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "artpull/fetch.h"
#include "artpull/tests/fake_server.h"
#include "artpull/tests/fetcher.h"
#include "artpull/tests/support.h"

namespace {

const std::map<std::uint64_t, std::string> kServed = plain_articles(1, 3);

// What group.id holds after the run.
enum class Line {
  kMarked,   // the mark of the last article kept
  kAsItWas,  // the line as it was, and the message says so
  kInDoubt,  // the mark of the last article kept, and the message says it may not last
};
using enum Line;

struct FaultRow {
  const char* what;
  const char* also;  // a fault that sets the run on its way ("" for none)
  // "OP" or "OP after LINE": the first call of kind OP in the run, or the
  // first after that line of the seam's trace.
  const char* call;
  int err;
  const char* failure;  // what the run says failed, before the error's words
  int kept;             // articles 1 to `kept` remain
  Line line;
};
void PrintTo(const FaultRow& r, std::ostream* os) {
  *os << r.what;
}

// Article 2 has no files without a name at hand: it is written as a .part.
constexpr char kPart[] = "unnamed:2:95";

struct Outcome {
  int status = -1;
  std::string message;
  std::map<std::string, std::string> files;  // the working directory's but group.id
  std::string line;                          // group.id
  std::string trace;                         // the seam's trace, when one was asked for
};

enum class Trace { kNone, kKept };

class FileFault : public ::testing::TestWithParam<std::tuple<FaultRow, const ft::Runner*>> {
 protected:
  // A new group's first call against a server with articles 1 to 3, in a
  // tree of its own, with the seam told `faults` through the settings.
  Outcome call_fetcher(const std::string& faults, Trace trace) {
    ft::Fetcher f(*std::get<const ft::Runner*>(GetParam()));
    f.set_exchange("test.a\r\n");
    f.env["ARTPULL_FAULT"] = faults;
    if (trace == Trace::kKept) f.env["ARTPULL_FAULT_TRACE"] = f.dir.a("trace");
    FakeOptions o;
    o.articles = kServed;
    FakeServer srv(o);
    address_ = srv.address();
    const ft::Outcome r = f.fetch(address_);
    return {.status = r.status,
            .message = r.message,
            .files = f.files(),
            .line = f.exchange(),
            .trace = th::read_file(f.dir.a("trace")).value_or("")};
  }

  // The seam's plan for the row: its call is found in the trace of a run
  // without it, and counted among the calls of its kind.
  std::string plan_for(const FaultRow& row) {
    const std::string call = row.call;
    const std::size_t cut = call.find(" after ");
    const std::string op = call.substr(0, cut);
    const std::string after = cut == std::string::npos ? "" : call.substr(cut + 7);
    const Outcome traced = call_fetcher(row.also, Trace::kKept);
    EXPECT_EQ(traced.status, artpull::kDone) << traced.message;
    std::istringstream lines(traced.trace);
    bool past = after.empty();
    int seen = 0, n = 0;
    for (std::string l; n == 0 && std::getline(lines, l);) {
      if (l.substr(0, l.find(' ')) == op) {
        ++seen;
        if (past) n = seen;
      }
      if (l == after) past = true;
    }
    if (n == 0) {
      ADD_FAILURE() << "no " << row.call << " in the trace";
      return "";
    }
    const std::string fault = op + ":" + std::to_string(n) + ":" + std::to_string(row.err);
    return *row.also ? std::string(row.also) + "," + fault : fault;
  }

  std::string address_;
};

TEST_P(FileFault, WhatIsCompleteStaysAndTheMarkPassesNothingElse) {
  const FaultRow& row = std::get<FaultRow>(GetParam());
  const std::string plan = plan_for(row);
  ASSERT_FALSE(plan.empty());
  SCOPED_TRACE(plan);
  const Outcome r = call_fetcher(plan, Trace::kNone);

  const std::string mark = row.line == kAsItWas ? "none" : std::to_string(row.kept);
  std::string said = row.failure + (": " + std::string(std::strerror(row.err)));
  if (row.line == kAsItWas) said += "; group.id left as it was";
  if (row.line == kInDoubt)
    said += "; group.id holds the new line, mark " + mark + ", which may not survive a power loss";
  EXPECT_EQ(r.status, artpull::kFailed) << r.message;
  EXPECT_EQ(r.message, "artpull: " + address_ + " test.a: " + said +
                           "\ntest.a: " + std::to_string(row.kept) +
                           (row.kept == 1 ? " article" : " articles") + ", mark " + mark + "\n");
  std::map<std::string, std::string> whole;
  for (int k = 1; k <= row.kept; ++k)
    whole[std::to_string(k)] = kServed.at(static_cast<std::uint64_t>(k));
  EXPECT_EQ(r.files, whole);
  EXPECT_EQ(r.line, row.line == kAsItWas ? "test.a\r\n" : mark + " test.a\r\n");
}

// Article 2's file fails, or the group line's when all three are written.
const FaultRow kRows[] = {
    {"article_write", "", "write after link 1", ENOSPC, "cannot write article 2", 1, kMarked},
    {"part_write", kPart, "write after link 1", ENOSPC, "cannot write article 2", 1, kMarked},
    {"article_link", "", "link after link 1", EPERM, "cannot name article 2 2", 1, kMarked},
    {"article_close", "", "close after link 2", EIO, "cannot close 2", 1, kMarked},
    {"part_close", kPart, "close after create 2.part", EIO, "cannot close 2.part", 1, kMarked},
    {"article_rename", kPart, "rename", EACCES, "cannot name 2.part 2", 1, kMarked},
    {"articles_sync", "", "syncfs", EIO, "cannot sync the articles to disk", 3, kAsItWas},
    {"line_write", "", "write after create group.new", EIO, "cannot write group.new", 3, kAsItWas},
    {"line_sync", "", "sync after create group.new", EIO, "cannot sync group.new", 3, kAsItWas},
    {"line_rename", "", "replace", EACCES, "cannot rename group.new to group.id", 3, kAsItWas},
    {"dir_sync", "", "dirsync", EIO, "cannot sync the working directory", 3, kInDoubt},
};

INSTANTIATE_TEST_SUITE_P(Rows, FileFault,
                         ::testing::Combine(::testing::ValuesIn(kRows),
                                            ::testing::Values(&ft::in_process(),
                                                              &ft::faulty_program())),
                         [](const auto& info) {
                           return std::string(std::get<FaultRow>(info.param).what) +
                                  (std::get<const ft::Runner*>(info.param) == &ft::in_process()
                                       ? "_in_process"
                                       : "_program");
                         });

// A kernel that lets only privileged callers name a file through its
// descriptor answers ENOENT: the articles are named through /proc instead,
// and the descriptor is not tried again. The program alone: the refusal is
// remembered for the rest of the process.
TEST(FileLink, ThroughProcWhereTheDescriptorIsRefused) {
  ft::Fetcher f(ft::faulty_program());
  f.set_exchange("test.a\r\n");
  f.env["ARTPULL_FAULT"] = "fdlink:1:" + std::to_string(ENOENT);
  f.env["ARTPULL_FAULT_TRACE"] = f.dir.a("trace");
  FakeOptions o;
  o.articles = kServed;
  FakeServer srv(o);
  const ft::Outcome r = f.fetch(srv.address());
  EXPECT_EQ(r.status, artpull::kDone) << r.message;
  std::map<std::string, std::string> whole;
  for (const auto& [n, text] : kServed) whole[std::to_string(n)] = text;
  EXPECT_EQ(f.files(), whole);
  EXPECT_EQ(f.exchange(), "3 test.a\r\n");
  std::istringstream lines(th::read_file(f.dir.a("trace")).value_or(""));
  std::map<std::string, int> calls;
  for (std::string l; std::getline(lines, l);) ++calls[l.substr(0, l.find(' '))];
  EXPECT_EQ(calls["link"], 3);
  EXPECT_EQ(calls["fdlink"], 1);
}

}  // namespace
