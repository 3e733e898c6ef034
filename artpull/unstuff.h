// The data block of a multi-line answer turned back into the article.
#pragma once

#include <cstddef>
#include <string>

namespace artpull {

// Turns the data block of a multi-line answer back into the article: line
// ends become LF (a server that sends bare LF is understood too), the
// stuffed dot at a line's start goes, and the terminating line ends it.
// State carries over between chunks, so any split of the stream gives the
// same bytes.
struct Unstuffer {
  enum class At { kLineStart, kDot, kDotCr, kInLine, kCr };
  At at = At::kLineStart;
  // Appends the article bytes of `data` to `out` and returns how many bytes
  // it used: all of them, or up to the terminator, after which `done` is set.
  std::size_t feed(const char* data, std::size_t n, std::string& out, bool& done);
};

}  // namespace artpull
