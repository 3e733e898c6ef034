// The seam of files_faulty.cc.
#pragma once

namespace artpull::files {

// Non-zero: every directory sync fails with this errno.
extern int g_dir_sync_error;

}  // namespace artpull::files
