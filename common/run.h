// The start and the end of a run, the same sequence for both drivers: the
// lock on the working directory, the left-over new list, the group list
// opened, and at the end the group list replaced and the exchange file gone.
// The drivers differ only where a RunShape says.
#pragma once

#include <string>
#include <vector>

#include "common/work.h"
#include "platform/platform.h"

namespace work {

// What becomes of a new group list that an earlier run left behind.
enum class LeftOverNewList {
  kRemoveOrFail,   // a plain file or a link of that name goes; failing to remove it fails
  kRemoveQuietly,  // whatever has the name is removed, and the outcome is not looked at
};

// Whether the exchange file must still be there when the run ends.
enum class ExchangeAtEnd {
  kMustBeThere,  // a missing one fails the final steps
  kMayBeGone,
};

struct RunShape {
  LeftOverNewList left_over;
  ExchangeAtEnd exchange_at_end;
};

struct WorkRun {
  std::string list_name = kGroupList;
  TextReader list;
  // Files in the directory that are never articles: the caller's own
  // standard streams (a log written there must not be batched).
  std::vector<plat::FileId> not_articles;
};

// Locks the directory before anything else is touched, refuses a group list
// that is one of the work files, deals with a left-over new list and opens
// the group list.
void begin_run(WorkRun& run, const RunShape& shape);
// Puts the new list in the group list's place and removes the exchange file.
// The driver has closed its own files before.
void end_run(WorkRun& run, const RunShape& shape);

}  // namespace work
