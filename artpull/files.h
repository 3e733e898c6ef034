// The files of the working directory, as the flow needs them.
#pragma once

#include <cstddef>
#include <string>

namespace artpull::files {

// A new file, never one that exists; -errno when it cannot be made.
int create_new(const std::string& name);
void write_all(int fd, const char* data, std::size_t n, const std::string& name);
void sync(int fd, const std::string& name);
void close_file(int fd, const std::string& name);
// For the way out of a failure, when the file is given up anyway.
void close_quietly(int fd) noexcept;
// Gives `from` the name `to` unless `to` exists; 0 or an errno (EEXIST).
int rename_new(const std::string& from, const std::string& to);
// Gives `from` the name `to`, replacing it.
void replace(const std::string& from, const std::string& to);
void remove_file(const std::string& name) noexcept;
// Pushes everything written in the working directory's file system to disk.
void sync_all();
void sync_dir();

// Up to `max` bytes of a file; 0 or an errno.
int read_file(const std::string& name, std::size_t max, std::string& out);

struct Private {
  bool regular = false;
  bool mine = false;    // owned by the effective user
  unsigned others = 0;  // permission bits of group and others
};
// Like read_file, and what the file's owner and mode say about its privacy.
int read_private(const std::string& name, std::size_t max, std::string& out, Private& facts);

std::string home_dir();
bool stderr_is_terminal();
std::string describe(int err);

}  // namespace artpull::files
