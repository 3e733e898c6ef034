// The power-cut model over a crash log.
#include "tests/crash_model.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/pattern.h"

namespace crash {

// A short label for tables and failure messages, such as "rename a -> b" or "write @10 +5". The
// key is left out, so equal writes to two files look the same.
std::string Op::describe() const {
  std::string out = verb;
  if (!name.empty()) out += " " + name;
  if (!to.empty()) out += " -> " + to;
  if (verb == "write" || verb == "trunc") out += " @" + std::to_string(number);
  if (verb == "write") out += " +" + std::to_string(data.size());
  return out;
}

// Reads records in log order. Each is a text line, but the data of a write follows its line as raw
// bytes, so the log cannot be split at line feeds alone. A log that cannot be opened gives an
// empty list, not an error.
std::vector<Op> read_log(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Op> ops;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    Op op;
    ss >> op.verb;
    // Names are in hex, so blanks or line feeds in them cannot break the fields. Each call takes
    // the next field, so calls must follow the record's order.
    auto name = [&](std::string& into) {
      std::string h;
      ss >> h;
      if (!fake::from_hex(h, into)) throw std::runtime_error("crash log: bad name in " + line);
    };
    if (op.verb == "bind") {
      ss >> op.key;
      name(op.name);
    } else if (op.verb == "write") {
      std::size_t n = 0;
      ss >> op.key >> op.number >> n;
      op.data.resize(n);
      // getline has consumed the line feed, so the stream stands at the first data byte. The next
      // record must begin right after the n bytes; an extra line feed would read as an unknown
      // record.
      in.read(op.data.data(), static_cast<std::streamsize>(n));
      if (static_cast<std::size_t>(in.gcount()) != n)
        throw std::runtime_error("crash log: short write record");
    } else if (op.verb == "trunc") {
      ss >> op.key >> op.number;
    } else if (op.verb == "fsync" || op.verb == "fdatasync" || op.verb == "unnamed") {
      ss >> op.key;
    } else if (op.verb == "unlink") {
      name(op.name);
    } else if (op.verb == "rename") {
      name(op.name);
      name(op.to);
    } else if (op.verb != "dirsync" && op.verb != "syncfs") {
      // Skipping an unknown record would let the model drift from the run unnoticed.
      throw std::runtime_error("crash log: unknown record " + line);
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

namespace {

// A file's contents apart from its names: as the running system sees them, and as last synced.
// Files are referred to by their index and never removed, so an index stays good after an unlink.
struct File {
  std::string now, durable;
  bool unnamed = false;  // made without a name, and not given one yet
};

struct NameChange {
  std::string verb, name, to;
  // Settled when the bind is replayed, since the key may stand for another file by the time the
  // change becomes durable.
  int file = -1;  // bind: the file the name comes to
};

using Names_ = std::map<std::string, int>;

void apply_change(Names_& names, const NameChange& c) {
  if (c.verb == "bind") {
    names[c.name] = c.file;
  } else if (c.verb == "unlink") {
    names.erase(c.name);
  } else if (c.verb == "rename") {
    auto it = names.find(c.name);
    if (it == names.end()) return;
    // The index is copied before erase invalidates the iterator. Erasing before assigning also
    // keeps the name when a file is renamed to itself.
    const int f = it->second;
    names.erase(it);
    names[c.to] = f;
  }
}

}  // namespace

// Replays the first cut.after operations on two views, the live one and the durable one, then lets
// the chosen number of waiting name changes through.
std::map<std::string, std::string> after_cut(const std::map<std::string, Initial>& initial,
                                             const std::vector<Op>& ops, const Cut& cut,
                                             std::size_t* in_doubt) {
  std::vector<File> files;
  std::map<std::string, int> by_key;  // the live file of each identity
  Names_ now, durable;
  for (const auto& [name, init] : initial) {
    files.push_back({init.bytes, init.bytes});
    by_key[init.key] = static_cast<int>(files.size() - 1);
    now[name] = durable[name] = static_cast<int>(files.size() - 1);
  }
  std::vector<NameChange> pending;
  // The reference holds only until the next file is added, which may move the vector.
  auto file_of = [&](const std::string& key) -> File& {
    auto it = by_key.find(key);
    if (it == by_key.end()) throw std::runtime_error("crash log: unknown file " + key);
    return files[static_cast<std::size_t>(it->second)];
  };
  auto names_of = [&](int f) {
    for (const auto& [n, g] : now)
      if (g == f) return true;
    return false;
  };
  for (std::size_t i = 0; i < cut.after && i < ops.size(); ++i) {
    const Op& op = ops[i];
    if (op.verb == "bind") {
      auto it = now.find(op.name);
      auto k = by_key.find(op.key);
      // Opening an existing file is logged as a bind too; counted as a change, it would inflate
      // the number in doubt.
      if (it != now.end() && k != by_key.end() && it->second == k->second) continue;  // opened
      // An identity whose file has no name left is a new file (numbers are reused).
      int f = 0;
      if (k != by_key.end() &&
          (names_of(k->second) || files[static_cast<std::size_t>(k->second)].unnamed)) {
        f = k->second;
        // From here on only its names keep the file alive; when the last one goes, the same key
        // means a new file.
        files[static_cast<std::size_t>(f)].unnamed = false;
      } else {
        files.push_back({});
        f = static_cast<int>(files.size() - 1);
        by_key[op.key] = f;
      }
      NameChange c{"bind", op.name, "", f};
      apply_change(now, c);
      pending.push_back(c);
    } else if (op.verb == "unnamed") {
      // Nothing of it outlives a cut until a name is bound to it.
      files.push_back({.now = "", .durable = "", .unnamed = true});
      by_key[op.key] = static_cast<int>(files.size() - 1);
    } else if (op.verb == "write") {
      File& f = file_of(op.key);
      // Grows but never shrinks, filling gaps with NULs: 2 bytes written at offset 5 of a 3-byte
      // file make it 7 long, with NULs at 3 and 4.
      if (f.now.size() < op.number + op.data.size()) f.now.resize(op.number + op.data.size());
      f.now.replace(op.number, op.data.size(), op.data);
    } else if (op.verb == "trunc") {
      file_of(op.key).now.resize(op.number);
    } else if (op.verb == "fsync" || op.verb == "fdatasync") {
      File& f = file_of(op.key);
      // Makes the data durable but not the name: a new file synced here is still lost if its bind
      // does not survive.
      f.durable = f.now;
    } else if (op.verb == "unlink" || op.verb == "rename") {
      NameChange c{op.verb, op.name, op.to, -1};
      apply_change(now, c);
      pending.push_back(c);
    } else if (op.verb == "dirsync" || op.verb == "syncfs") {
      for (const NameChange& c : pending) apply_change(durable, c);
      // Without this, later syncs would replay old changes and could bring back a name unlinked
      // since.
      pending.clear();
      if (op.verb == "syncfs")
        for (File& f : files) f.durable = f.now;
    }
  }
  if (in_doubt) *in_doubt = pending.size();
  std::size_t keep = cut.names == Names::kAll    ? pending.size()
                     : cut.names == Names::kNone ? 0
                                                 : std::min(cut.some, pending.size());
  // Survivors are always the earliest changes: of bind, rename and unlink with some = 2, the
  // unlink is the one lost.
  for (std::size_t i = 0; i < keep; ++i) apply_change(durable, pending[i]);
  std::map<std::string, std::string> out;
  // A durable name whose file was never synced comes out empty, and a synced file without a
  // durable name does not come out at all.
  for (const auto& [name, f] : durable) out[name] = files[static_cast<std::size_t>(f)].durable;
  return out;
}

}  // namespace crash
