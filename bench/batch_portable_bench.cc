// The article batching of both drivers, timed through the shared layer alone,
// so that the same program builds for every system and the figures of two
// systems can be set side by side on the same fixture. Not a test: it prints
// figures and only fails when a run does not produce what it should.
//
//   batch_portable_bench [--dir DIR] [--rounds N] [--count N] [--size BYTES]
//                        [--large-count N] [--large-size BYTES]
//
// Sizes take a K or M suffix (KiB, MiB). The articles are made in a fresh
// directory under DIR (default: the current directory) and everything made
// is removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/drivers.h"
#include "common/batch.h"
#include "common/work.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;

// With the defaults, the small set holds 2000 * 2048 = 4,096,000 bytes of articles and the large
// one 4 * 16 MiB = 64 MiB.
struct Options {
  std::string dir = ".";
  int rounds = 3;
  std::size_t count = 2000;
  std::size_t size = 2 * kKiB;
  std::size_t large_count = 4;
  std::size_t large_size = 16 * kMiB;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "batch_portable_bench: %s\n", what.c_str());
  std::exit(1);
}

// Digits are read up to the first other character, and what remains must be empty, K or M, so
// "16M" gives 16 * 1048576 = 16777216. Counts go through here too: "2K" articles means 2048.
std::size_t parse_size(const std::string& opt, const std::string& text) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  std::string suffix = end ? end : "";
  if (end == text.c_str() || (suffix != "" && suffix != "K" && suffix != "M"))
    die("bad value for " + opt + ": " + text);
  if (suffix == "K") v *= kKiB;
  if (suffix == "M") v *= kMiB;
  return static_cast<std::size_t>(v);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help") {
      std::printf(
          "batch_portable_bench [--dir DIR] [--rounds N] [--count N] [--size BYTES]\n"
          "                     [--large-count N] [--large-size BYTES]\n");
      std::exit(0);
    }
    // Every option but --help takes a value, so the value is fetched before the name is looked at.
    if (i + 1 >= argc) die("missing value for " + a);
    std::string v = argv[++i];
    if (a == "--dir") {
      o.dir = v;
    } else if (a == "--rounds") {
      // atoi yields 0 for text that is not a number; raising it to 1 keeps the list given to
      // median() from being empty.
      o.rounds = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--count") {
      o.count = parse_size(a, v);
    } else if (a == "--size") {
      o.size = parse_size(a, v);
    } else if (a == "--large-count") {
      o.large_count = parse_size(a, v);
    } else if (a == "--large-size") {
      o.large_size = parse_size(a, v);
    } else {
      die("unknown option: " + a);
    }
  }
  return o;
}

// The steady clock never runs backwards, so the difference of two readings holds even if the
// system time is changed meanwhile.
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::vector<char> make_pattern() {
  std::vector<char> p;
  const std::string head = "From: Bench Poster <bench@example.invalid>\nSubject: batching\n\n";
  p.insert(p.end(), head.begin(), head.end());
  const std::string line = "The quick brown fox jumps over the lazy dog, again and again.\n";
  while (p.size() < kMiB) p.insert(p.end(), line.begin(), line.end());
  // The last whole line may run past 1 MiB; cutting it makes the block exactly that long.
  p.resize(kMiB);
  return p;
}

// Bodies longer than the pattern repeat it from the start, headers included: 16 MiB is sixteen
// full writes. The names are relative, so the files land in the current directory, and they hold
// no dot, which check_and_clear() relies on to spot leftovers.
void make_articles(std::size_t count, std::size_t size, const std::vector<char>& pattern) {
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "a%07zu", i);
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    for (std::size_t left = size; left > 0;) {
      const std::size_t n = std::min(left, pattern.size());
      out.write(pattern.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    // Write errors stay set in the stream, so this one test after the flush covers the earlier
    // writes as well.
    if (!out.flush()) die(std::string("cannot write ") + name);
  }
}

// Only the batching call lies between the two clock readings; making the articles and checking the
// result stay out of the figure.
double run_variant(bool tolvera_variant, std::size_t count) {
  std::size_t seen = 0;
  const double t0 = now();
  try {
    seen = bench::batch_as(tolvera_variant);
  } catch (const work::Failure& f) {
    die("batching failed: error " + std::to_string(f.err) + " on \"" + f.name + "\"");
  }
  const double t = now() - t0;
  if (seen != count) die("batched " + std::to_string(seen) + ", expected " + std::to_string(count));
  return t;
}

// The batch must hold one header and one body per article. It is still present during the scan, so
// its own name needs a dot to pass; removing it last leaves the directory empty for the next run.
void check_and_clear(std::size_t count, std::size_t size) {
  const std::uintmax_t want = count * (work::batch_header(size).size() + size);
  std::error_code ec;
  if (fs::file_size(work::kBatch, ec) != want || ec) die("the batch is not as long as expected");
  for (const auto& e : fs::directory_iterator("."))
    if (e.path().filename().string().find('.') == std::string::npos) die("an article was left");
  fs::remove(work::kBatch);
}

// Takes a copy, so sorting leaves the caller's order alone. An even number of values gives the
// upper middle one: index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void bench_set(const char* label, std::size_t count, std::size_t size, int rounds,
               const std::vector<char>& pattern) {
  std::vector<double> times[2];
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      // Round 0 runs variants 0, 1 and round 1 runs 1, 0, so neither always gains or loses by its
      // place.
      const int v = (k + r) % 2;  // each variant goes first in turn
      // A run must leave no articles behind, so each one needs a fresh set.
      make_articles(count, size, pattern);
      times[v].push_back(run_variant(v == 0, count));
      check_and_clear(count, size);
    }
  }
  std::printf("%s: %zu articles of %zu bytes, median of %d rounds\n", label, count, size, rounds);
  const char* names[2] = {"tolvera batching", "tolvera2 batching"};
  for (int v = 0; v < 2; ++v) {
    const double t = median(times[v]);
    // MB here is 10^6 bytes and counts bodies only. For example, 2000 articles of 2048 bytes in
    // 0.5 s print 4000 articles/s, 8.2 MB/s and 250 us/article.
    std::printf("  %-18s %10.4f s %12.0f articles/s %10.1f MB/s %10.2f us/article\n", names[v], t,
                static_cast<double>(count) / t,
                static_cast<double>(count) * static_cast<double>(size) / 1e6 / t,
                t / static_cast<double>(count) * 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const fs::path start = fs::current_path();
  fs::path work = fs::absolute(o.dir) /
                  ("batch_portable_bench." + std::to_string(static_cast<long long>(now() * 1e6)));
  // Digits pile up on the name until it is unused: first 0 is added, then 1 after it, ending in
  // "01".
  for (int i = 0; fs::exists(work); ++i) work += std::to_string(i);
  fs::create_directories(work);
  // Must come before the sets, as articles and batch are reached by relative names.
  fs::current_path(work);
  const std::vector<char> pattern = make_pattern();
  bench_set("small", o.count, o.size, o.rounds, pattern);
  if (o.large_count > 0) bench_set("large", o.large_count, o.large_size, o.rounds, pattern);
  // Step out first, since some systems refuse to remove a directory that is in use as the current
  // one.
  fs::current_path(start);
  fs::remove_all(work);
  return 0;
}
