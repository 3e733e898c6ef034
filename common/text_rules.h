// The rules about text that the drivers and their fetcher must apply alike,
// written once: the exchange file between them, the last word of a group
// line, and what a program shows on a terminal of text it did not write (a
// server name, a group line, a server's reply), where control characters
// are shown, never obeyed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// The exchange file: the driver writes the group's line into it and takes
// back the line the fetcher leaves there. A line ends in CR LF; a Ctrl-Z
// ends the file, as it may end any MS-DOS text file, and nothing after it
// counts.
inline constexpr char kExchange[] = "group.id";
inline constexpr char kLineEnd[] = "\r\n";
inline constexpr char kCtrlZ = 0x1A;

// The line as the fetcher reads it: up to its CR or the Ctrl-Z end. A bare
// LF ends no line, for the drivers do not take it as one either.
inline std::string_view first_line(std::string_view bytes) {
  constexpr char kLineStops[] = {'\r', kCtrlZ};
  return bytes.substr(0, bytes.find_first_of(std::string_view(kLineStops, sizeof kLineStops)));
}

// The part of a line after its last blank at position 2 or later: what a
// driver hands the fetcher as the group.
inline std::string last_word(std::string_view line) {
  std::size_t p = line.size();  // 1-based position of the last character
  while (p > 1 && line[p - 1] != ' ') --p;
  return std::string(line.substr(p));
}

// C0 controls, DEL and C1 controls become '?': C1 both as a raw byte
// (0x80-0x9F outside a UTF-8 sequence) and in its UTF-8 form (C2 80-C2 9F).
// Everything else, UTF-8 sequences included, is kept as it is.
inline std::string shown_safely(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  int continuation = 0;  // continuation bytes still due in a UTF-8 sequence
  for (std::size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    const bool utf8_c1 = c == 0xC2 && i + 1 < in.size() &&
                         static_cast<unsigned char>(in[i + 1]) >= 0x80 &&
                         static_cast<unsigned char>(in[i + 1]) <= 0x9F;
    if (utf8_c1) {
      out += '?';
      ++i;
      continuation = 0;
      continue;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F && continuation == 0)) {
      out += '?';
      continuation = 0;
      continue;
    }
    if (c >= 0x80 && c <= 0xBF) {
      if (continuation > 0) --continuation;
    } else if (c >= 0xC0 && c <= 0xDF) {
      continuation = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      continuation = 2;
    } else if (c >= 0xF0) {
      continuation = 3;
    } else {
      continuation = 0;
    }
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace text
