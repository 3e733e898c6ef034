// Windows directory search: FindFirstFileW and FindNextFileW over "*".

#include <cwchar>

#include "platform/win32-internal.h"

namespace plat {

using namespace internal;

// ---- directory search ------------------------------------------------------------

struct DirScan {
  HANDLE h = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data;
  bool pending = false;  // `data` holds an entry not yet looked at
};

int dir_begin(DirScan*& scan) {
  scan = nullptr;
  auto* s = new DirScan;
  // "*." would not leave out names with an extension everywhere; the
  // caller looks at the names itself.
  s->h = ::FindFirstFileW(L"*", &s->data);
  if (s->h == INVALID_HANDLE_VALUE) {
    int err = last_error();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_NO_MORE_FILES) {
      delete s;
      return err;
    }
  } else {
    s->pending = true;
  }
  scan = s;
  return 0;
}

// The next entry is fetched only when asked for, after the caller has dealt
// with (and perhaps deleted) the one before.
// The entry's attributes say too little (a device name, say, is no file):
// the caller asks stat_name.
bool dir_next(DirScan* scan, std::string& name, Kind& kind, std::uint64_t& file_no) {
  kind = Kind::kUnknown;
  file_no = 0;
  if (!scan || scan->h == INVALID_HANDLE_VALUE) return false;
  for (;;) {
    if (!scan->pending && !::FindNextFileW(scan->h, &scan->data)) return false;
    scan->pending = false;
    const DWORD skip = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                       FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
    if (scan->data.dwFileAttributes & skip) continue;
    name = narrow(scan->data.cFileName, static_cast<int>(std::wcslen(scan->data.cFileName)));
    return true;
  }
}

void dir_end(DirScan* scan) {
  if (!scan) return;
  if (scan->h != INVALID_HANDLE_VALUE) ::FindClose(scan->h);
  delete scan;
}

}  // namespace plat
