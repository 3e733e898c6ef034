// How tolvera reads its text files, batches its articles and takes its keys:
// the values its flow passes to the shared layers, and that the benchmarks
// take from here too.
#pragma once

#include "common/batch.h"
#include "common/run.h"
#include "common/work.h"
#include "platform/platform.h"

namespace tolvera {

// Lines are never cut, NUL is dropped, and a CR right after a plain LF is an
// ordinary byte; a read where nothing is left is a failure.
inline constexpr work::LineRules kLines{
    .keep_nul = false, .lf_then_cr_plain = true, .max_len = 0, .empty_at_end = false};

inline constexpr work::RunShape kShape{.left_over = work::LeftOverNewList::kRemoveOrFail,
                                       .exchange_at_end = work::ExchangeAtEnd::kMustBeThere};

// A read-only batch file or article is still opened, with less access.
inline constexpr work::AccessFallback kAccess = work::AccessFallback::kWriteOnlyThenReadOnly;

// The torn-tail check belongs to the first opening of a run only.
inline constexpr work::BatchOpening opening(bool first_of_run) {
  return {.access_fallback = kAccess,
          .tail_check = first_of_run ? work::TailCheck::kCutTornTail : work::TailCheck::kSkip};
}

inline work::Batching batching(work::BatchSteps& steps) {
  return {.article_access = kAccess, .size_from = work::SizeFrom::kOpenFile, .steps = &steps};
}

// The keyboard's interrupt stays a break; Ctrl-S and Ctrl-Q keep holding
// the output.
inline constexpr plat::KeyMode kKeyMode{.signal_keys = plat::SignalKeys::kRaiseSignals,
                                        .flow_keys = plat::FlowKeys::kControlOutput};

}  // namespace tolvera
