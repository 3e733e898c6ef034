// The file layer with a directory sync that fails on demand: the real one,
// renamed, behind a wrapper.
#define sync_dir real_sync_dir
#include "artpull/files_posix.cc"
#undef sync_dir

#include "artpull/tests/files_faulty.h"

namespace artpull::files {

int g_dir_sync_error = 0;

int sync_dir() {
  return g_dir_sync_error ? g_dir_sync_error : real_sync_dir();
}

}  // namespace artpull::files
