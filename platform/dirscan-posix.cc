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
  scan = nullptr;
  DIR* d = ::opendir(".");
  if (!d) return errno;
  scan = new DirScan{d};
  return 0;
}

bool dir_next(DirScan* scan, std::string& name) {
  if (!scan) return false;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(scan->dir);
    if (de) {
      name = de->d_name;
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
