// An article's file. Until the article is complete the file has no name
// or, where the file system has no unnamed files, a name with an extension
// that no batching takes; complete, it gets its number as its name, and
// never a name that a file already has.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace artpull {

struct ArticleFile {
  int fd = -1;
  std::string part;  // empty for an unnamed file
  ArticleFile() = default;
  ArticleFile(const ArticleFile&) = delete;
  ArticleFile& operator=(const ArticleFile&) = delete;
  ~ArticleFile() { give_up(); }
  // On the way out of a failure: what is given up goes, whatever the calls
  // answer.
  void give_up() noexcept;
};

// Opens the file that article `number` is written into. Throws a Fault.
void begin_article(ArticleFile& a, std::uint64_t number);
// Gives the complete article its name and closes it. Throws a Fault.
void finish_article(ArticleFile& a, std::uint64_t number);

// Left-overs of a run that was killed: its partial articles and its new
// group lines. One call works in a directory at a time (its own lock, or
// its driver's), so none of them belongs to a live run.
bool is_left_over(std::string_view name);
void remove_left_overs();

}  // namespace artpull
