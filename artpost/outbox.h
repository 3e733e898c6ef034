// The out directory, the process's working directory for the run: the
// articles waiting in it, and their two ends, sent/ and rejected/. Every
// change is a rename or a new file, never a copy, and none replaces a file
// that is there already. Every call that fails throws a Fault naming what
// failed and why.
#pragma once

#include <string>
#include <vector>

namespace artpost {

inline constexpr char kSentDir[] = "sent";
inline constexpr char kRejectedDir[] = "rejected";
inline constexpr char kWhyExt[] = ".why";

// The articles waiting: every plain file directly here whose name has no
// leading dot (nor, on Windows, the hidden attribute), oldest first by the
// time it was last written, then by name.
std::vector<std::string> waiting_articles();

// What a run killed while it gave an article its Message-ID left: the new
// file that never replaced the old. The caller holds the directory's lock,
// so none of them belongs to a live run.
void remove_left_overs();

// The whole article file, refused beyond kMaxArticle bytes.
inline constexpr std::size_t kMaxArticle = std::size_t{64} << 20;
std::string read_article(const std::string& name);

// Replaces the article `name` by `bytes` at once: a new file written and
// synced, renamed over the old, the directory synced. A crash at any point
// leaves the old file or the new one whole.
void replace_article(const std::string& name, const std::string& bytes);

// Where a move put the article. When a directory could not be synced
// after it, `unsynced` says which and why: the article is there, but a
// power loss may bring it back to the out directory (and the next run
// would offer it again).
struct Moved {
  std::string to;
  std::string unsynced;  // empty: the move is on disk
};

// Moves the article into sent/ under its name, or the first of NAME.1,
// NAME.2... that is free there.
Moved move_to_sent(const std::string& name);
// Moves the article into rejected/ likewise, with NAME.why beside it
// holding `why` (one line).
Moved move_to_rejected(const std::string& name, const std::string& why);

}  // namespace artpost
