// Windows shows a process by its image name only, and has no keeper that
// would say more.
#include "artpull/title.h"

namespace artpull {

void take_title_area(int, char**) {}

void show_title(const ProcessTitle&) {}

}  // namespace artpull
