// The fetcher's side of the exchange file: the group line is read once at
// the start, and every new line replaces the file in one step, so that the
// driver finds either the old line or the new one, never a torn file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace artpull {

// The new line is written under this name, numbered when it is taken.
inline constexpr char kExchangeNew[] = "group";
inline constexpr char kNewExt[] = ".new";

// The exchange file's bytes, or an errno.
int read_exchange(std::string& bytes);

// Replaces the exchange file with `line`. `in_place` is set once the new
// line is there, even when the directory sync after it fails. Throws a
// Fault.
void write_exchange(const std::string& line, bool& in_place);

// A group line that ends in a blank or a tab has an empty last word, and a
// driver then passes no group at all: the line, when that is so.
std::optional<std::string> line_ending_in_a_blank();

}  // namespace artpull
