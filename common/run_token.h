// How a driver tells the fetcher it starts that the fetcher works inside
// the driver's run: a variable of the fetcher's environment names the
// directory the driver has locked, by its device and file number. A fetcher
// started in any other way finds no such variable, or one that names
// another directory, and must take the lock itself.
#pragma once

#include <cstdint>
#include <string>

namespace run_token {

inline constexpr char kVariable[] = "TOLVERA_RUN_DIR";

inline std::string of(std::uint64_t dev, std::uint64_t ino) {
  return std::to_string(dev) + ":" + std::to_string(ino);
}

}  // namespace run_token
