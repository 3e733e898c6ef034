// The title on Linux, as daemons set it: the kernel shows the command line
// from the area of main's arguments, with the environment's strings right
// after it, so the title is written over both; the name is the task's own.
#include <sys/prctl.h>

#include <algorithm>
#include <cstring>

#include "artpull/title.h"

extern char** environ;

namespace artpull {
namespace {

char* g_area = nullptr;       // main's argv[0]
std::size_t g_args_size = 0;  // the bytes of its arguments, each with its NUL
std::size_t g_area_size = 0;  // and of the environment's strings after them, once moved

// The environment's strings, laid out by the kernel right after the
// arguments, moved to the heap, where they stay for good, so that their room
// is the title's too; the bytes of the whole area.
std::size_t free_the_environment_room() {
  std::size_t size = g_args_size;
  std::size_t count = 0;
  while (environ && environ[count]) ++count;
  char** moved = new char*[count + 1];
  bool next_to = true;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t len = std::strlen(environ[i]) + 1;
    next_to = next_to && environ[i] == g_area + size;
    if (next_to) size += len;
    moved[i] = new char[len];
    std::memcpy(moved[i], environ[i], len);
  }
  moved[count] = nullptr;
  environ = moved;
  return size;
}

}  // namespace

void take_title_area(int argc, char** argv) {
  if (argc < 1 || !argv || !argv[0]) return;
  std::size_t size = 0;
  // Only arguments that lie one after another, as the kernel laid them out.
  for (int i = 0; i < argc && argv[i] == argv[0] + size; ++i) size += std::strlen(argv[i]) + 1;
  g_area = argv[0];
  g_args_size = size;
}

void show_title(const ProcessTitle& title) {
  ::prctl(PR_SET_NAME, title.name.c_str());  // cut to 15 bytes by the kernel
  if (!g_area || g_args_size == 0) return;
  if (g_area_size == 0) g_area_size = free_the_environment_room();
  const std::size_t n = std::min(title.line.size(), g_area_size - 1);
  std::memcpy(g_area, title.line.data(), n);
  std::memset(g_area + n, 0, g_area_size - n);
  // While the last byte of the arguments is a NUL, the kernel shows all of
  // them, the padding too; once it is not, it shows a title up to its NUL.
  if (n + 1 < g_args_size) g_area[g_args_size - 1] = '.';
}

}  // namespace artpull
