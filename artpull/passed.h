// The articles the mark passes unfetched, killed by a rule or passed over
// by a cap, and the kill log that names each killed one. An article is
// logged before the mark that passes it is written, so that a run cut short
// may name one twice but never passes one unnamed.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "artpull/job.h"
#include "artpull/rules.h"

namespace artpull {

// The rules file and the kill log of the call, when set: the rules that
// apply to the job's group go into the job. False, said on `err`, when the
// file is no rules file or the log cannot be opened: nothing is fetched.
bool apply_rules(const Settings& settings, std::FILE* err, Job& job,
                 std::vector<rules::Rule>& rules);
void close_kill_log(Job& job);

// The passed articles of the pull to come, by number.
void start_passing(State& st, std::vector<Passed> passed);
// Logs and counts those that the mark now passes. A log that cannot be
// written is said once, in st.log_failure; the mark moves all the same.
void settle_passed(Job& job, State& st);
// ", 5 killed, 40 passed over by the cap", or nothing.
std::string passed_summary(const State& st);

}  // namespace artpull
