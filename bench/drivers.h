// What the benchmarks of the batching take from the drivers: each driver's
// own settings, and a stand-in for its progress steps that only counts.
#pragma once

#include <cstddef>

#include "common/batch.h"
#include "tolvera/settings.h"
#include "tolvera2/settings.h"

namespace bench {

// Counts the articles where each driver shows its progress: tolvera after
// each one, tolvera2 before it; no stop check fires.
enum class CountAt { kBefore, kAfter };
struct Counting : work::BatchSteps {
  CountAt at;
  std::size_t n = 0;
  explicit Counting(CountAt where) : at(where) {}
  void before_append() override { n += at == CountAt::kBefore; }
  void after_append() override { n += at == CountAt::kAfter; }
};

// Batches every article of the current directory with one driver's own
// settings, as its flow passes them, in a run's first batch opening; returns
// how many articles it saw. tolvera: access fallback, size asked of the open
// file, a step after each article; tolvera2: no fallback, size from the
// directory entry, a step before each. Failures are thrown as the drivers
// meet them.
inline std::size_t batch_as(bool tolvera_variant) {
  Counting c(tolvera_variant ? CountAt::kAfter : CountAt::kBefore);
  work::Batch b;
  work::open_batch(b, tolvera_variant ? tolvera::opening(true) : tolvera2::kOpening);
  work::batch_articles(b, tolvera_variant ? tolvera::batching(c) : tolvera2::batching(c), {b.id});
  work::close_batch(b);
  return c.n;
}

}  // namespace bench
