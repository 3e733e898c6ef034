// What a power cut leaves of a run, built from its crash log (the records of
// platform/crash_record.h, written by the seams of the drivers' platform
// layer and of the fetcher's file layer, and by the test fetchers): a file's
// data only as of its last sync of that file or of the file system, and the
// changes of names durable in the order they were made, up to a point the
// cut chooses, and wholly up to the last sync of the directory (or of the
// file system).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace crash {

struct Op {
  std::string verb;      // bind unnamed write trunc fsync fdatasync unlink rename dirsync syncfs
  std::string key;       // the file, for the operations on one
  std::string name, to;  // the names, for bind unlink rename
  std::uint64_t number = 0;  // write: offset; trunc: length
  std::string data;          // write: the bytes
  bool is_sync() const {
    return verb == "fsync" || verb == "fdatasync" || verb == "dirsync" || verb == "syncfs";
  }
  std::string describe() const;
};

std::vector<Op> read_log(const std::string& path);

// A file as the run found it, durable from the start.
struct Initial {
  std::string key;
  std::string bytes;
};

// A recorded run: what the directory held at its start, and every change.
struct Recorded {
  std::map<std::string, Initial> initial;
  std::vector<Op> ops;
};

// How many of the name changes not yet made durable by a sync survive the cut,
// in the order they were made.
enum class Names { kNone, kAll, kSome };

struct Cut {
  std::size_t after = 0;  // the operations that happened before the power went
  Names names = Names::kAll;
  std::size_t some = 0;  // with kSome: how many of the changes in doubt survive
};

// The files by name that the cut leaves; also how many name changes were in
// doubt at that point.
std::map<std::string, std::string> after_cut(const std::map<std::string, Initial>& initial,
                                             const std::vector<Op>& ops, const Cut& cut,
                                             std::size_t* in_doubt = nullptr);

}  // namespace crash
