// The files of the working directory, as the flow needs them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace artpull::files {

// A new file, never one that exists; -errno when it cannot be made.
int create_new(const std::string& name);
// A new file in the working directory that has no name until link_new gives
// it one, so that nothing of it outlives the process before that; -errno
// when it cannot be made, kNoUnnamedFiles where the file system has no such
// files.
int create_unnamed();
inline constexpr int kNoUnnamedFiles = -100000;
// Gives an unnamed file the name `to` unless `to` exists; 0 or an errno (EEXIST).
int link_new(int fd, const std::string& to);
// The names in the working directory; an errno when it cannot be read.
int names_here(std::vector<std::string>& out);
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

// A file that is there but is no plain file (a FIFO, a device, a directory),
// which is never read: a FIFO could keep the reader waiting for ever.
inline constexpr int kNotPlainFile = -1;

// Up to `max` bytes of a plain file; 0, kNotPlainFile or an errno.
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
