// Measures the article batching of both drivers against a bare copy loop over
// the same files, first through the shared batching code alone, then as users
// run it (the programs themselves, with their counter, dots and key checks,
// over one group whose fetcher does nothing), and the cost per group of
// tolvera2 against bare starts of a fetcher that does nothing. Not a test: it
// prints figures and only fails when a run does not produce what it should or
// memory grows with the work.
//
//   batch_bench [--mode all|batch|programs|groups|run] [--dir DIR] [--rounds N]
//               [--small-count N] [--small-size BYTES]
//               [--large-count N] [--large-size BYTES]
//               [--groups N] [--tolvera PATH] [--tolvera2 PATH] [--sync]
//               [--against-tolvera PATH] [--against-tolvera2 PATH]
//
// Mode run (not part of all): whole runs of each driver over --groups groups
// whose fetcher (this program, started as artpull.exe or fetch) leaves
// --small-count articles of --small-size bytes each, timed against the same
// runs of the --against-* builds (another version of the drivers).
//
// Sizes take a K or M suffix (KiB, MiB). The files are made in a fresh
// directory under DIR (default: the directory of this program, in the build
// tree), so articles and batch share one file system, and that directory is
// removed at the end.

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/drivers.h"
#include "common/batch.h"
#include "common/work.h"

extern char** environ;

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;

struct Options {
  std::string mode = "all";
  std::string dir;  // empty: beside this program
  int rounds = 3;
  std::size_t small_count = 20000;
  std::size_t small_size = 2 * kKiB;
  std::size_t large_count = 4;
  std::size_t large_size = 64 * kMiB;
  std::size_t groups = 2000;
  std::string tolvera;
  std::string tolvera2;
  std::string against_tolvera;
  std::string against_tolvera2;
  bool sync = false;
};

bool g_sync = false;
std::string g_workdir;  // the fresh directory, removed on every way out
std::string g_startdir;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

void cleanup() {
  if (g_workdir.empty()) return;
  if (!g_startdir.empty() && ::chdir(g_startdir.c_str()) != 0) return;
  ::nftw(g_workdir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  g_workdir.clear();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "batch_bench: %s\n", what.c_str());
  cleanup();
  std::exit(1);
}

[[noreturn]] void die_errno(const std::string& what) {
  die(what + ": " + std::strerror(errno));
}

double now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// User plus system time of this process.
double cpu_now() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

long peak_rss_kib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;  // KiB on Linux
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::size_t parse_size(const char* opt, const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text) die(std::string("bad number for ") + opt + ": " + text);
  if (*end == 'K' || *end == 'k') {
    v *= kKiB;
    ++end;
  } else if (*end == 'M' || *end == 'm') {
    v *= kMiB;
    ++end;
  }
  if (*end != '\0') die(std::string("bad number for ") + opt + ": " + text);
  return static_cast<std::size_t>(v);
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::printf(
          "usage: batch_bench [--mode all|batch|programs|groups|run] [--dir DIR] [--rounds N]\n"
          "                   [--small-count N] [--small-size BYTES]\n"
          "                   [--large-count N] [--large-size BYTES]\n"
          "                   [--groups N] [--tolvera PATH] [--tolvera2 PATH] [--sync]\n"
          "                   [--against-tolvera PATH] [--against-tolvera2 PATH]\n"
          "  --sync: write the articles back to disk before each timed run\n"
          "  --mode run: whole runs over --groups groups of --small-count articles,\n"
          "    against the --against-* builds of the drivers\n");
      std::exit(0);
    }
    if (a == "--sync") {
      o.sync = true;
      continue;
    }
    if (i + 1 >= argc) die("missing value for " + a);
    const char* v = argv[++i];
    if (a == "--mode") {
      o.mode = v;
      if (o.mode != "all" && o.mode != "batch" && o.mode != "programs" && o.mode != "groups" &&
          o.mode != "run")
        die("bad mode: " + o.mode);
    } else if (a == "--dir") {
      o.dir = v;
    } else if (a == "--rounds") {
      o.rounds = static_cast<int>(std::max<std::size_t>(1, parse_size(a.c_str(), v)));
    } else if (a == "--small-count") {
      o.small_count = parse_size(a.c_str(), v);
    } else if (a == "--small-size") {
      o.small_size = parse_size(a.c_str(), v);
    } else if (a == "--large-count") {
      o.large_count = parse_size(a.c_str(), v);
    } else if (a == "--large-size") {
      o.large_size = parse_size(a.c_str(), v);
    } else if (a == "--groups") {
      o.groups = parse_size(a.c_str(), v);
    } else if (a == "--tolvera") {
      o.tolvera = v;
    } else if (a == "--tolvera2") {
      o.tolvera2 = v;
    } else if (a == "--against-tolvera") {
      o.against_tolvera = v;
    } else if (a == "--against-tolvera2") {
      o.against_tolvera2 = v;
    } else {
      die("unknown option: " + a);
    }
  }
  return o;
}

// Enters a fresh directory under `base`; everything else works relative to it.
void enter_workdir(const std::string& base) {
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) die_errno("getcwd");
  g_startdir = cwd;
  std::string templ = base + "/batch_bench.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) die_errno("mkdtemp in " + base);
  char real[PATH_MAX];
  if (!::realpath(buf.data(), real)) die_errno("realpath");
  g_workdir = real;
  if (::chdir(real) != 0) die_errno("chdir");
}

void make_subdir(const char* name) {
  if (::chdir(g_workdir.c_str()) != 0) die_errno("chdir");
  if (::mkdir(name, 0755) != 0) die_errno(std::string("mkdir ") + name);
  if (::chdir(name) != 0) die_errno(std::string("chdir ") + name);
}

std::uint64_t free_bytes() {
  struct statvfs sv {};
  if (::statvfs(".", &sv) != 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
}

// ---- articles --------------------------------------------------------------

// Article-like bytes (header, blank line, body lines), made once, so the
// bench's own memory is in place before anything is measured.
std::vector<char> make_pattern() {
  std::vector<char> p;
  p.reserve(kMiB);
  const std::string head =
      "From: Bench Poster <bench@example.invalid>\n"
      "Newsgroups: bench.test\n"
      "Subject: batching throughput\n"
      "Message-ID: <bench@example.invalid>\n"
      "Date: Mon, 01 Jan 2024 00:00:00 +0000\n"
      "\n";
  p.insert(p.end(), head.begin(), head.end());
  const std::string line = "The quick brown fox jumps over the lazy dog, again and again.\n";
  while (p.size() < kMiB) p.insert(p.end(), line.begin(), line.end());
  p.resize(kMiB);
  return p;
}

std::string article_name(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "a%07zu", i);
  return name;
}

void make_articles(std::size_t count, std::size_t size, const std::vector<char>& pattern) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = article_name(i);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die_errno("create " + name);
    std::size_t left = size;
    while (left > 0) {
      const std::size_t n = std::min(left, pattern.size());
      const ssize_t w = ::write(fd, pattern.data(), n);
      if (w < 0) die_errno("write " + name);
      left -= static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0) die_errno("close " + name);
  }
  // Written back first when asked, so that no variant pays for another's
  // write-back; by default the articles are still in the page cache, as they
  // are right after a fetcher wrote them.
  if (g_sync) ::sync();
}

std::uint64_t entry_bytes(std::size_t size) {
  return work::batch_header(size).size() + size;
}

// The batch must hold exactly one entry per article and no article may be
// left; then the batch goes, ready for the next variant.
void check_and_clear(std::size_t count, std::size_t size, const char* who) {
  struct stat st {};
  if (::stat(work::kBatch, &st) != 0) die_errno(std::string(who) + ": no batch file");
  const std::uint64_t want = count * entry_bytes(size);
  if (static_cast<std::uint64_t>(st.st_size) != want) {
    die(std::string(who) + ": batch holds " + std::to_string(st.st_size) + " bytes, expected " +
        std::to_string(want));
  }
  if (count > 0) {
    const std::string head = work::batch_header(size);
    std::string got(head.size(), '\0');
    int fd = ::open(work::kBatch, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, got.data(), got.size()) != static_cast<ssize_t>(got.size())) {
      die_errno(std::string(who) + ": reading the batch");
    }
    ::close(fd);
    if (got != head) die(std::string(who) + ": batch does not start with an entry header");
  }
  DIR* d = ::opendir(".");
  if (!d) die_errno("opendir");
  std::size_t left = 0;
  while (dirent* de = ::readdir(d)) {
    if (!std::strchr(de->d_name, '.')) ++left;
  }
  ::closedir(d);
  if (left) die(std::string(who) + ": " + std::to_string(left) + " article files left");
  if (::unlink(work::kBatch) != 0) die_errno("unlink batch");
}

// ---- the variants ----------------------------------------------------------

std::string describe(const work::Failure& f) {
  return "batching failed: cause " + std::to_string(static_cast<int>(f.cause)) + ", errno " +
         std::to_string(f.err) + " (" + std::strerror(f.err) + "), op 0x" +
         [&] {
           char b[8];
           std::snprintf(b, sizeof b, "%02X", static_cast<unsigned>(f.op));
           return std::string(b);
         }() +
         ", file \"" + f.name + "\"";
}

double run_real(bool tolvera_variant, std::size_t count) {
  std::size_t seen = 0;
  const double t0 = now();
  try {
    seen = bench::batch_as(tolvera_variant);
  } catch (const work::Failure& f) {
    die(describe(f));
  }
  const double t = now() - t0;
  if (seen != count) {
    die("batching saw " + std::to_string(seen) + " articles, expected " + std::to_string(count));
  }
  return t;
}

// What the batching has to do at the least: readdir, open, fstat, the header's
// write, then reads and writes of the size fstat gave in 8 KiB rounds, close,
// unlink. Counts its own system calls; the directory reads that readdir makes
// now and then, one per block of entries, are left out.
std::uint64_t g_plain_calls = 0;
std::uint64_t g_plain_articles = 0;

// The drivers never delete an article before its entry is on the disk: the
// loop can do the same, syncing the batch once per group of articles as
// they do and deleting that group's files after the sync. On a file system
// that writes through to a disk, that is the floor the drivers can reach.
enum class PlainSyncs { kNone, kAsTheDrivers };

void sync_then_unlink(int out, std::vector<std::string>& waiting) {
  if (waiting.empty()) return;
  if (::fdatasync(out) != 0) die_errno("fdatasync batch");
  for (const std::string& name : waiting)
    if (::unlink(name.c_str()) != 0) die_errno("unlink");
  waiting.clear();
}

double run_plain(PlainSyncs syncs = PlainSyncs::kNone) {
  static char buf[work::kCopyBlock];
  std::vector<std::string> waiting;
  std::uint64_t waiting_bytes = 0;
  std::uint64_t calls = 0;
  std::uint64_t articles = 0;
  const double t0 = now();
  int out = ::open(work::kBatch, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (out < 0) die_errno("open batch");
  DIR* d = ::opendir(".");
  if (!d) die_errno("opendir");
  calls += 2;
  while (dirent* de = ::readdir(d)) {
    if (de->d_type != DT_REG && de->d_type != DT_UNKNOWN) continue;
    if (std::strchr(de->d_name, '.')) continue;
    int fd = ::open(de->d_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) die_errno(std::string("open ") + de->d_name);
    struct stat st {};
    if (::fstat(fd, &st) != 0) die_errno("fstat");
    char head[32];
    const int hn =
        std::snprintf(head, sizeof head, "#! rnews %lld\n", static_cast<long long>(st.st_size));
    if (::write(out, head, static_cast<std::size_t>(hn)) != hn) die_errno("write header");
    calls += 3;
    for (off_t left = st.st_size; left > 0;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(sizeof buf)));
      const ssize_t n = ::read(fd, buf, want);
      if (n < 0) die_errno("read");
      if (n == 0) die("article shrank while copied");
      if (::write(out, buf, static_cast<std::size_t>(n)) != n) die_errno("write");
      left -= n;
      calls += 2;
    }
    if (::close(fd) != 0) die_errno("close");
    calls += 2;
    ++articles;
    if (syncs == PlainSyncs::kNone) {
      if (::unlink(de->d_name) != 0) die_errno("unlink");
      continue;
    }
    waiting.emplace_back(de->d_name);
    waiting_bytes += static_cast<std::uint64_t>(st.st_size);
    if (waiting.size() >= work::kCommitArticles || waiting_bytes >= work::kCommitBytes) {
      sync_then_unlink(out, waiting);
      waiting_bytes = 0;
    }
  }
  ::closedir(d);
  sync_then_unlink(out, waiting);
  if (::close(out) != 0) die_errno("close batch");
  calls += 2;
  const double t = now() - t0;
  if (syncs == PlainSyncs::kNone) {
    g_plain_calls += calls;
    g_plain_articles += articles;
  }
  return t;
}

struct DataSet {
  const char* label;
  std::size_t count;
  std::size_t size;
};

struct Figures {
  double per_article[3];  // median seconds per article: tolvera, tolvera2, plain
  long rss_after;
};

const char* const kVariantNames[3] = {"tolvera batching", "tolvera2 batching", "plain loop"};

Figures bench_dataset(const DataSet& ds, int rounds, const std::vector<char>& pattern) {
  std::vector<double> times[3];
  std::vector<double> cpu[3];
  g_plain_calls = g_plain_articles = 0;
  for (int r = 0; r < rounds; ++r) {
    // A different variant goes first in each round, so none always meets the
    // cache state that file creation leaves.
    for (int k = 0; k < 3; ++k) {
      const int v = (k + r) % 3;
      make_articles(ds.count, ds.size, pattern);
      const double c0 = cpu_now();
      const double t = v == 2 ? run_plain() : run_real(v == 0, ds.count);
      cpu[v].push_back(cpu_now() - c0);
      check_and_clear(ds.count, ds.size, kVariantNames[v]);
      times[v].push_back(t);
    }
  }
  Figures f{};
  const double mb = static_cast<double>(ds.count) * static_cast<double>(ds.size) / 1e6;
  const double plain = median(times[2]);
  std::printf("\n%s: %zu articles of %zu bytes, median of %d rounds\n", ds.label, ds.count, ds.size,
              rounds);
  std::printf("  %-18s %12s %10s %12s %9s %12s\n", "variant", "articles/s", "MB/s", "us/article",
              "vs plain", "cpu us/art.");
  for (int v = 0; v < 3; ++v) {
    const double t = median(times[v]);
    f.per_article[v] = t / static_cast<double>(ds.count);
    std::printf("  %-18s %12.0f %10.1f %12.2f %8.3fx %12.2f\n", kVariantNames[v],
                static_cast<double>(ds.count) / t, mb / t, f.per_article[v] * 1e6, t / plain,
                median(cpu[v]) / static_cast<double>(ds.count) * 1e6);
  }
  if (g_plain_articles > 0) {
    std::printf("  plain loop: %.2f system calls per article\n",
                static_cast<double>(g_plain_calls) / static_cast<double>(g_plain_articles));
  }
  f.rss_after = peak_rss_kib();
  std::printf("  peak RSS after this set: %ld KiB\n", f.rss_after);
  return f;
}

int batch_mode(const Options& o) {
  std::printf("== article batching (directory %s)\n", g_workdir.c_str());
  const std::vector<char> pattern = make_pattern();
  make_subdir("batch");
  const long rss_base = peak_rss_kib();
  std::printf("peak RSS before batching: %ld KiB\n", rss_base);

  const std::size_t quarter = std::max<std::size_t>(1, o.small_count / 4);
  const DataSet quarter_set{"small, a quarter", quarter, o.small_size};
  const DataSet small_set{"small", o.small_count, o.small_size};
  const DataSet large_set{"large", o.large_count, o.large_size};

  const Figures fq = bench_dataset(quarter_set, o.rounds, pattern);
  const Figures fs = bench_dataset(small_set, o.rounds, pattern);
  long rss_large = fs.rss_after;
  bool large_done = false;
  Figures fl{};
  // Articles plus the batch they become.
  const std::uint64_t need = 2 * static_cast<std::uint64_t>(o.large_count) * o.large_size;
  if (o.large_count == 0) {
    std::printf("\nlarge: skipped (count 0)\n");
  } else if (free_bytes() < need + 64 * kMiB) {
    std::printf("\nlarge: skipped, %llu MiB free, %llu MiB needed\n",
                static_cast<unsigned long long>(free_bytes() / kMiB),
                static_cast<unsigned long long>(need / kMiB));
  } else {
    fl = bench_dataset(large_set, o.rounds, pattern);
    rss_large = fl.rss_after;
    large_done = true;
  }

  std::printf("\nsummary\n");
  for (int v = 0; v < 2; ++v) {
    std::printf("  %s / plain loop, time per article: small %.3fx", kVariantNames[v],
                fs.per_article[v] / fs.per_article[2]);
    if (large_done) {
      std::printf(", large %.3fx", fl.per_article[v] / fl.per_article[2]);
    } else {
      std::printf(", large skipped");
    }
    std::printf("\n");
  }
  std::printf("  time per article, %zu vs %zu articles: tolvera %.3f, tolvera2 %.3f, plain %.3f\n",
              small_set.count, quarter_set.count, fs.per_article[0] / fq.per_article[0],
              fs.per_article[1] / fq.per_article[1], fs.per_article[2] / fq.per_article[2]);
  std::printf("  peak RSS: before %ld KiB, after %zu small %ld KiB, after %zu small %ld KiB",
              rss_base, quarter_set.count, fq.rss_after, small_set.count, fs.rss_after);
  if (large_done) std::printf(", after %zu large %ld KiB", large_set.count, rss_large);
  std::printf("\n");
  // Allocator noise stays well below this; holding names or article bytes
  // would not.
  const long growth = rss_large - rss_base;
  const long limit = 1024;
  if (growth > limit) {
    std::printf("  memory: GROWS with the work (+%ld KiB during batching)\n", growth);
    return 2;
  }
  std::printf("  memory: constant (+%ld KiB during batching, limit %ld KiB)\n", growth, limit);
  return 0;
}

// ---- the programs as users run them ------------------------------------------------

// One run of a driver in the current directory over one group, in a session of
// its own, with `input` as standard input and its output thrown away; tolvera
// finds its fetcher, /bin/true under the name artpull.exe, along PATH.
double run_program(const std::vector<std::string>& args, const char* input,
                   const std::string& path_dir, const std::vector<std::string>& more_env = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
  std::vector<std::string> strings = args;
  std::vector<char*> argv;
  for (std::string& a : strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = more_env;
  env_strings.push_back("PATH=" + path_dir + ":/usr/bin:/bin");
  std::vector<char*> env;
  for (std::string& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  const double t0 = now();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, &at, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) {
    errno = rc;
    die_errno("start " + args[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die_errno("waitpid");
  }
  const double t = now() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(args[0] + " did not end with status 0 (wait status " + std::to_string(status) + ")");
  }
  return t;
}

void write_file(const std::string& name, const std::string& bytes) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
    die_errno("write " + name);
}

int programs_mode(const Options& o, const std::string& tolvera, const std::string& tolvera2) {
  std::printf("\n== the programs over one group, fetcher /bin/true\n");
  if (tolvera.empty() || tolvera2.empty()) {
    std::printf(
        "skipped: tolvera or tolvera2 not found (build them, or pass --tolvera and "
        "--tolvera2)\n");
    return 0;
  }
  make_subdir("programs");
  const std::string bin = g_workdir + "/bin";
  if (::mkdir(bin.c_str(), 0755) != 0 && errno != EEXIST) die_errno("mkdir " + bin);
  if (::symlink("/bin/true", (bin + "/artpull.exe").c_str()) != 0 && errno != EEXIST)
    die_errno("symlink artpull.exe");
  // Keys for tolvera's checks, one per article and more, none of them Esc.
  const std::string keys = g_workdir + "/keys";
  write_file(keys, std::string(o.small_count + 16, 'k'));
  const std::vector<char> pattern = make_pattern();
  const char* const names[4] = {"tolvera", "tolvera2", "plain loop", "plain loop, synced"};
  std::vector<double> times[4];
  for (int r = 0; r < o.rounds; ++r) {
    for (int k = 0; k < 4; ++k) {
      const int v = (k + r) % 4;
      make_articles(o.small_count, o.small_size, pattern);
      write_file(work::kGroupList, "g 1\r\n");
      double t = 0;
      if (v == 0) t = run_program({tolvera, "srv"}, keys.c_str(), bin);
      if (v == 1) t = run_program({tolvera2, "/bin/true"}, "/dev/null", bin);
      if (v == 2) t = run_plain();
      if (v == 3) t = run_plain(PlainSyncs::kAsTheDrivers);
      check_and_clear(o.small_count, o.small_size, names[v]);
      times[v].push_back(t);
    }
  }
  const double n = static_cast<double>(o.small_count);
  std::printf("%zu articles of %zu bytes, median of %d rounds\n", o.small_count, o.small_size,
              o.rounds);
  // Each round's ratio is taken within the round, so that a busy spell of
  // the machine weighs on both sides of it.
  std::printf("  %-18s %12s   %-28s %s\n", "", "us/article", "vs plain: round ratios",
              "vs plain synced as the drivers");
  auto ratios_to = [&](int v, int floor) {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < times[floor].size(); ++r)
      ratios.push_back(times[v][r] / times[floor][r]);
    std::sort(ratios.begin(), ratios.end());
    char words[64];
    std::snprintf(words, sizeof words, "%.3fx (%.3f-%.3f)", median(ratios), ratios.front(),
                  ratios.back());
    return std::string(words);
  };
  for (int v = 0; v < 4; ++v)
    std::printf("  %-18s %12.2f   %-28s %s\n", names[v], median(times[v]) / n * 1e6,
                ratios_to(v, 2).c_str(), ratios_to(v, 3).c_str());
  return 0;
}

// ---- per-group overhead ------------------------------------------------------------

std::string own_dir() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string dir(self, static_cast<std::size_t>(n));
  dir.erase(dir.rfind('/'));
  return dir;
}

// `given`, or the program `name` of the build tree this benchmark is in.
std::string find_program(const std::string& given, const std::string& name) {
  std::vector<std::string> tries;
  if (!given.empty()) {
    tries.push_back(given);
  } else {
    const std::string dir = own_dir();
    if (!dir.empty()) tries.push_back(dir + "/../" + name + "/" + name);
    tries.push_back("build/" + name + "/" + name);
  }
  for (const std::string& t : tries) {
    char real[PATH_MAX];
    if (::realpath(t.c_str(), real) && ::access(real, X_OK) == 0) return real;
  }
  return "";
}

void write_group_list(const char* name, std::size_t groups) {
  FILE* f = std::fopen(name, "wb");
  if (!f) die_errno(std::string("create ") + name);
  std::fputs("SERVER=news.example.invalid\r\n", f);
  for (std::size_t i = 0; i < groups; ++i) std::fprintf(f, "0 bench.group%05zu\r\n", i);
  if (std::fclose(f) != 0) die_errno(std::string("write ") + name);
}

std::uint64_t file_size(const char* name) {
  struct stat st {};
  if (::stat(name, &st) != 0) die_errno(std::string("stat ") + name);
  return static_cast<std::uint64_t>(st.st_size);
}

// The peak resident size of the process image now running as `pid`, in KiB;
// -1 once it has gone.
long vm_hwm_kib(pid_t pid) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(name, "r");
  if (!f) return -1;
  long kib = -1;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// One run of tolvera2 over the list with /bin/true as fetcher, in a session
// of its own: without a controlling terminal it neither writes its progress to
// the user's terminal nor can a stray key end the run early.
// With `peak_kib`, the run is watched for its peak memory instead of timed
// alone: a child's ru_maxrss would count this process's own size, which the
// child had until its exec.
double run_tolvera2(const std::string& path, const char* list, long* peak_kib = nullptr) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
  std::vector<std::string> args{path, "/bin/true", list};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const double t0 = now();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &at, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) {
    errno = rc;
    die_errno("start " + path);
  }
  int status = 0;
  if (peak_kib) {
    *peak_kib = -1;
    for (;;) {
      const long hwm = vm_hwm_kib(pid);
      siginfo_t si{};
      // Ended, but still there to be waited for: the last reading stands.
      if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          si.si_pid == pid) {
        break;
      }
      if (hwm > *peak_kib) *peak_kib = hwm;
      ::usleep(1000);
    }
  }
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die_errno("waitpid");
  }
  const double t = now() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("tolvera2 did not end with status 0 (wait status " + std::to_string(status) + ")");
  }
  return t;
}

double run_spawn_loop(std::size_t groups) {
  const double t0 = now();
  for (std::size_t i = 0; i < groups; ++i) {
    char group[32];
    std::snprintf(group, sizeof group, "bench.group%05zu", i);
    char prog[] = "/bin/true";
    char server[] = "news.example.invalid";
    char* argv[] = {prog, server, group, nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, prog, nullptr, nullptr, argv, environ);
    if (rc != 0) {
      errno = rc;
      die_errno("start /bin/true");
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) die_errno("waitpid");
    }
  }
  return now() - t0;
}

int groups_mode(const Options& o, const std::string& tolvera2) {
  std::printf("\n== per-group overhead, fetcher /bin/true\n");
  if (tolvera2.empty()) {
    std::printf("skipped: no tolvera2 binary found (build it, or pass --tolvera2 PATH)\n");
    return 0;
  }
  std::printf("tolvera2: %s\n", tolvera2.c_str());
  make_subdir("groups");
  const char* list = "groups.lst";
  const std::size_t small_groups = std::max<std::size_t>(1, o.groups / 10);

  // The list comes back the same after every run, as /bin/true leaves each
  // group line as it was handed over.
  long rss_small = 0;
  write_group_list(list, small_groups);
  run_tolvera2(tolvera2, list, &rss_small);

  write_group_list(list, o.groups);
  const std::uint64_t list_bytes = file_size(list);
  long rss_full = 0;
  run_tolvera2(tolvera2, list, &rss_full);
  std::vector<double> t_driver, t_loop;
  for (int r = 0; r < o.rounds; ++r) {
    if (r % 2 == 0) {
      t_driver.push_back(run_tolvera2(tolvera2, list));
      t_loop.push_back(run_spawn_loop(o.groups));
    } else {
      t_loop.push_back(run_spawn_loop(o.groups));
      t_driver.push_back(run_tolvera2(tolvera2, list));
    }
    if (file_size(list) != list_bytes) die("tolvera2 changed the group list");
  }
  const double d = median(t_driver);
  const double l = median(t_loop);
  const double n = static_cast<double>(o.groups);
  std::printf("%zu groups, median of %d rounds\n", o.groups, o.rounds);
  std::printf("  %-22s %10s %12s %9s\n", "", "seconds", "us/group", "vs loop");
  std::printf("  %-22s %10.3f %12.1f %8.3fx\n", "tolvera2", d, d / n * 1e6, d / l);
  std::printf("  %-22s %10.3f %12.1f %8.3fx\n", "posix_spawn+waitpid", l, l / n * 1e6, 1.0);
  std::printf("  tolvera2 peak RSS (VmHWM): %ld KiB with %zu groups, %ld KiB with %zu groups\n",
              rss_small, small_groups, rss_full, o.groups);
  return 0;
}

// ---- whole runs ------------------------------------------------------------------------

constexpr char kFetchCount[] = "BATCH_BENCH_ARTICLES";
constexpr char kFetchSize[] = "BATCH_BENCH_SIZE";

// This program as the drivers' fetcher: it leaves the articles of the group
// named by its last argument, and the exchange file as it was.
int fetch_role(int argc, char** argv) {
  const char* count = std::getenv(kFetchCount);
  const char* size = std::getenv(kFetchSize);
  if (!count || !size || argc < 2) return 2;
  const std::size_t n = std::strtoul(count, nullptr, 10);
  const std::string body(std::strtoul(size, nullptr, 10), 'x');
  const std::string group = argv[argc - 1];
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = group + "a" + std::to_string(i);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
      return 3;
    ::close(fd);
  }
  return 0;
}

bool is_fetch_role(const char* argv0) {
  const char* base = std::strrchr(argv0, '/');
  base = base ? base + 1 : argv0;
  return std::strcmp(base, "artpull.exe") == 0 || std::strcmp(base, "fetch") == 0;
}

// One whole run of a driver in the current directory, its fetcher told how
// many articles to leave.
double run_whole(const std::vector<std::string>& args, const char* input,
                 const std::string& path_dir, const Options& o) {
  return run_program(args, input, path_dir,
                     {std::string(kFetchCount) + "=" + std::to_string(o.small_count),
                      std::string(kFetchSize) + "=" + std::to_string(o.small_size)});
}

int run_mode(const Options& o, const std::string& tolvera, const std::string& tolvera2) {
  std::printf("\n== whole runs: %zu groups of %zu articles of %zu bytes\n", o.groups, o.small_count,
              o.small_size);
  if (tolvera.empty() || tolvera2.empty() || o.against_tolvera.empty() ||
      o.against_tolvera2.empty()) {
    std::printf("skipped: give --tolvera, --tolvera2, --against-tolvera, --against-tolvera2\n");
    return 0;
  }
  make_subdir("run");
  const std::string bin = g_workdir + "/bin";
  if (::mkdir(bin.c_str(), 0755) != 0 && errno != EEXIST) die_errno("mkdir " + bin);
  const std::string self = own_dir() + "/batch_bench";
  for (const char* name : {"/artpull.exe", "/fetch"})
    if (::symlink(self.c_str(), (bin + name).c_str()) != 0 && errno != EEXIST)
      die_errno("symlink fetcher");
  const std::string keys = g_workdir + "/keys";
  write_file(keys, std::string(o.groups * (o.small_count + 4) + 16, 'k'));
  std::string list;
  for (std::size_t g = 0; g < o.groups; ++g) list += "0 g" + std::to_string(g) + "\r\n";
  struct Variant {
    const char* name;
    std::vector<std::string> args;
    const char* input;
  };
  const Variant variants[4] = {
      {"tolvera", {tolvera, "srv"}, keys.c_str()},
      {"tolvera (against)", {o.against_tolvera, "srv"}, keys.c_str()},
      {"tolvera2", {tolvera2, bin + "/fetch"}, "/dev/null"},
      {"tolvera2 (against)", {o.against_tolvera2, bin + "/fetch"}, "/dev/null"},
  };
  std::vector<double> times[4];
  const std::uint64_t entry = work::batch_header(o.small_size).size() + o.small_size;
  for (int r = 0; r < o.rounds; ++r) {
    for (int k = 0; k < 4; ++k) {
      const int v = (k + r) % 4;
      write_file(work::kGroupList, list);
      ::unlink(work::kBatch);
      times[v].push_back(run_whole(variants[v].args, variants[v].input, bin, o));
      if (file_size(work::kBatch) != entry * o.groups * o.small_count)
        die(std::string(variants[v].name) + " did not batch every article");
    }
  }
  std::printf("median of %d rounds\n", o.rounds);
  std::printf("  %-20s %10s %12s %9s\n", "", "seconds", "ms/group", "vs against");
  for (int v = 0; v < 4; ++v) {
    const double t = median(times[v]);
    const double base = median(times[v | 1]);
    std::printf("  %-20s %10.3f %12.2f %8.3fx\n", variants[v].name, t,
                t / static_cast<double>(o.groups) * 1e3, t / base);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && is_fetch_role(argv[0])) return fetch_role(argc, argv);
  const Options o = parse_args(argc, argv);
  g_sync = o.sync;
  // Before leaving the directory that a relative path starts from.
  const std::string tolvera = find_program(o.tolvera, "tolvera");
  const std::string tolvera2 = find_program(o.tolvera2, "tolvera2");
  std::string base = o.dir;
  if (base.empty()) base = own_dir();
  if (base.empty()) base = ".";
  enter_workdir(base);
  int rc = 0;
  if (o.mode == "all" || o.mode == "batch") rc = batch_mode(o);
  if (o.mode == "all" || o.mode == "programs")
    rc = std::max(rc, programs_mode(o, tolvera, tolvera2));
  if (o.mode == "all" || o.mode == "groups") rc = std::max(rc, groups_mode(o, tolvera2));
  if (o.mode == "run") rc = std::max(rc, run_mode(o, tolvera, tolvera2));
  cleanup();
  return rc;
}
