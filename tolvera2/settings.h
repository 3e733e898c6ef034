// How tolvera2 reads its text files, batches its articles and takes its
// keys: the values its flow passes to the shared layers, and that the
// benchmarks take from here too.
#pragma once

#include "common/batch.h"
#include "common/run.h"
#include "common/work.h"
#include "platform/platform.h"

namespace tolvera2 {

// A line holds at most 255 bytes, NUL among them; a read where nothing is
// left gives an empty line.
inline constexpr work::LineRules kLines{
    .keep_nul = true, .lf_then_cr_plain = false, .max_len = 255, .empty_at_end = true};

inline constexpr work::RunShape kShape{.left_over = work::LeftOverNewList::kRemoveQuietly,
                                       .exchange_at_end = work::ExchangeAtEnd::kMayBeGone};

// Opened once per run, so the torn-tail check comes with it.
inline constexpr work::BatchOpening kOpening{.access_fallback = work::AccessFallback::kNone,
                                             .tail_check = work::TailCheck::kCutTornTail};

inline work::Batching batching(work::BatchSteps& steps) {
  return {.article_access = work::AccessFallback::kNone,
          .size_from = work::SizeFrom::kSearch,
          .steps = &steps};
}

// Every key is a key, Ctrl-C, Ctrl-S and Ctrl-Q included: any of them stops
// the run.
inline constexpr plat::KeyMode kKeyMode{.signal_keys = plat::SignalKeys::kAreKeys,
                                        .flow_keys = plat::FlowKeys::kAreKeys};

}  // namespace tolvera2
