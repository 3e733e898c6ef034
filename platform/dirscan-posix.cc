// POSIX directory search: readdir over the current directory.
#include <dirent.h>

#include <cerrno>

#include "platform/platform.h"

namespace plat {

// ---- directory search ------------------------------------------------------------

struct DirScan {
  DIR* dir = nullptr;
};

int dir_begin(DirScan*& scan) {
  // Stays null when opendir fails, a value that dir_next and dir_end both accept.
  scan = nullptr;
  DIR* d = ::opendir(".");
  if (!d) return errno;
  scan = new DirScan{d};
  return 0;
}

namespace {
Kind kind_of(unsigned char type) {
  switch (type) {
    case DT_REG:
      return Kind::kRegular;
    case DT_LNK:
      return Kind::kLink;
    case DT_UNKNOWN:
      // Some file systems give no type with the entry, so this is kept apart from kOther.
      return Kind::kUnknown;
    default:
      return Kind::kOther;
  }
}
}  // namespace

bool dir_next(DirScan* scan, std::string& name, Kind& kind, std::uint64_t& file_no) {
  if (!scan) return false;
  for (;;) {
    // readdir returns null both at the end and on an error, and at the end leaves errno as it was:
    // a stale EINTR would keep the loop going forever.
    errno = 0;
    struct dirent* de = ::readdir(scan->dir);
    if (de) {
      // Copied out, since the next readdir may overwrite the entry.
      name = de->d_name;
      kind = kind_of(de->d_type);
      file_no = static_cast<std::uint64_t>(de->d_ino);
      return true;
    }
    if (errno == EINTR) continue;
    return false;
  }
}

void dir_end(DirScan* scan) {
  if (!scan) return;
  ::closedir(scan->dir);
  delete scan;
}

}  // namespace plat
