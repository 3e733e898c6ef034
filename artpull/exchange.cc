// Reading and replacing the exchange file.
#include "artpull/exchange.h"

#include <cerrno>

#include "artpull/fault.h"
#include "artpull/files.h"
#include "common/text_rules.h"

namespace artpull {
namespace {

// Reads the exchange file whole up to a size limit, and replaces it by way of a new file.
// write_exchange creates, writes, syncs and closes that file before renaming it over the old one,
// then syncs the directory; a failure before the rename removes the new file and throws.
constexpr std::size_t kMaxExchange = 64 * 1024;
constexpr int kMaxNameTries = 1000;

}  // namespace

int read_exchange(std::string& bytes) {
  return files::read_file(text::kExchange, kMaxExchange, bytes);
}

void write_exchange(const std::string& line, bool& in_place) {
  in_place = false;
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    // Attempt 0 gives "group.new", attempt 1 "group.1.new", and so on up to 999.
    std::string name = attempt == 0 ? std::string(kExchangeNew) + kNewExt
                                    : kExchangeNew + ("." + std::to_string(attempt)) + kNewExt;
    int fd = -1;
    int err = files::create_new(name, fd);
    if (err == EEXIST) continue;
    if (err) fault("cannot create " + name + ": " + files::describe(err));
    // Until the replace, the old line stands and the new file goes again.
    auto undo = [&](const std::string& doing) {
      if (fd >= 0) files::close_file(fd);
      files::remove_file(name);
      // err is captured by reference, so this names the step that failed, not the clean-up.
      fault(doing + ": " + files::describe(err));
    };
    if ((err = files::write_all(fd, line.data(), line.size()))) undo("cannot write " + name);
    if ((err = files::sync(fd))) undo("cannot sync " + name);
    err = files::close_file(fd);
    // Cleared before err is looked at, so that undo does not close the descriptor twice.
    fd = -1;
    if (err) undo("cannot close " + name);
    if ((err = files::replace(name, text::kExchange)))
      undo("cannot rename " + name + " to " + text::kExchange);
    // Set before the directory sync, whose Fault then reaches a caller that can tell the new line
    // is there.
    in_place = true;
    if ((err = files::sync_dir()))
      fault("cannot sync the working directory: " + files::describe(err));
    return;
  }
  fault(std::string("no free name beside ") + text::kExchange);
}

std::optional<std::string> line_ending_in_a_blank() {
  std::string bytes;
  if (read_exchange(bytes)) return std::nullopt;
  const std::string_view first = text::first_line(bytes);
  if (first.empty() || (first.back() != ' ' && first.back() != '\t')) return std::nullopt;
  return std::string(first);
}

}  // namespace artpull
