#include "artpull/unstuff.h"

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
        std::size_t j = i;
        while (j < n && p[j] != '\r' && p[j] != '\n') ++j;
        out.append(p + i, j - i);
        i = j;
        if (i < n) {
          if (p[i] == '\n') {
            out += '\n';
            at = At::kLineStart;
          } else {
            at = At::kCr;
          }
          ++i;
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
