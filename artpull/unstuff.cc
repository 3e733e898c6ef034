#include "artpull/unstuff.h"

#include <cstring>

namespace artpull {

std::size_t Unstuffer::feed(const char* p, std::size_t n, std::string& out, bool& done) {
  std::size_t i = 0;
  while (i < n) {
    const char c = p[i];
    switch (at) {
      case At::kLineStart:
        if (c == '.') {
          at = At::kDot;
          ++i;
        } else {
          at = At::kInLine;
        }
        break;
      case At::kDot:
        if (c == '\n') {
          done = true;
          return i + 1;
        }
        if (c == '\r') {
          at = At::kDotCr;
          ++i;
        } else {
          at = At::kInLine;
        }
        break;
      case At::kDotCr:
        if (c == '\n') {
          done = true;
          return i + 1;
        }
        at = At::kCr;  // a CR inside the line, right after the stuffed dot
        break;
      case At::kInLine: {
        // Up to the line's LF at once: a CR inside the line is the article's
        // own byte, the one right before the LF is the line end's.
        const auto* lf = static_cast<const char*>(std::memchr(p + i, '\n', n - i));
        const std::size_t end = lf ? static_cast<std::size_t>(lf - p) : n;
        const bool cr_last = end > i && p[end - 1] == '\r';
        out.append(p + i, end - i - (cr_last ? 1 : 0));
        if (lf) {
          out += '\n';
          at = At::kLineStart;
          i = end + 1;
        } else {
          at = cr_last ? At::kCr : At::kInLine;  // a CR at the chunk's end waits for the next
          i = n;
        }
        break;
      }
      case At::kCr:
        if (c == '\n') {
          out += '\n';
          at = At::kLineStart;
          ++i;
        } else {
          out += '\r';  // a CR not ending the line is the article's own byte
          if (c == '\r')
            ++i;
          else
            at = At::kInLine;
        }
        break;
    }
  }
  return n;
}

}  // namespace artpull
