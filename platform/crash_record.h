// The records of the crash log that the test builds write: every change a
// file operation made and every sync, in the order they happened, each
// appended to the log in one write (so that the records of a run's
// processes interleave whole): a line "VERB ARGS..." and, for a write, the
// bytes written after it. Files are named by their identity KEY
// (device:inode) and names by their bytes in hex:
//   bind KEY NAME        NAME made a name of that file (an open that may
//                        have created it, or a link)
//   unnamed KEY          a new file without a name, until a bind gives it one
//   write KEY OFFSET N   then N bytes: what a write stored at OFFSET
//   trunc KEY LENGTH
//   fsync KEY | fdatasync KEY
//   unlink NAME | rename FROM TO
//   dirsync              the working directory synced
//   syncfs               the whole file system synced: every file's data
//                        and every change of names
// Reads change nothing and are not recorded. Only text is made here: each OS
// layer's seam writes the records itself, so that this header is shared by
// the drivers' platform layer, the fetcher's file layer and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace crash_record {

inline std::string hex_name(const std::string& name) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char byte : name) {
    const auto c = static_cast<unsigned char>(byte);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string key(std::uint64_t device, std::uint64_t inode) {
  return std::to_string(device) + ":" + std::to_string(inode);
}

inline std::string bind(const std::string& key, const std::string& name) {
  return "bind " + key + " " + hex_name(name) + "\n";
}

inline std::string unnamed(const std::string& key) {
  return "unnamed " + key + "\n";
}

inline std::string write(const std::string& key, std::uint64_t offset, const void* data,
                         std::size_t n) {
  std::string rec = "write " + key + " " + std::to_string(offset) + " " + std::to_string(n) + "\n";
  rec.append(static_cast<const char*>(data), n);
  return rec;
}

inline std::string trunc(const std::string& key, std::uint64_t length) {
  return "trunc " + key + " " + std::to_string(length) + "\n";
}

inline std::string fsync(const std::string& key) {
  return "fsync " + key + "\n";
}

inline std::string fdatasync(const std::string& key) {
  return "fdatasync " + key + "\n";
}

inline std::string unlink(const std::string& name) {
  return "unlink " + hex_name(name) + "\n";
}

inline std::string rename(const std::string& from, const std::string& to) {
  return "rename " + hex_name(from) + " " + hex_name(to) + "\n";
}

inline std::string dirsync() {
  return "dirsync\n";
}

inline std::string syncfs() {
  return "syncfs\n";
}

}  // namespace crash_record
