// Passing articles unfetched, and naming the killed ones.
#include "artpull/passed.h"

#include <algorithm>

#include "artpull/files.h"
#include "common/text_rules.h"

namespace artpull {
namespace {

constexpr std::size_t kMaxRulesFile = 1 << 20;

// One line per article: group, number, Message-ID, the rule's line, each
// after a tab, with nothing in them that could break the line.
std::string log_line(const Job& job, const Passed& p) {
  return text::shown_safely(job.group) + "\t" + std::to_string(p.number) + "\t" +
         (p.message_id.empty() ? "-" : text::shown_safely(p.message_id)) + "\tline " +
         std::to_string(p.rule->line) + ": " + text::shown_safely(p.rule->text) + "\n";
}

}  // namespace

bool apply_rules(const Settings& settings, std::FILE* err, Job& job,
                 std::vector<rules::Rule>& rules) {
  if (!settings.rules.empty()) {
    std::string bytes, why;
    if (int e = files::read_file(settings.rules, kMaxRulesFile, bytes)) {
      std::fprintf(err,
                   "artpull: cannot read the rules file %s (ARTPULL_RULES): %s; nothing done\n",
                   text::shown_safely(settings.rules).c_str(), files::describe(e).c_str());
      return false;
    }
    auto parsed = rules::parse(bytes, why);
    if (!parsed) {
      std::fprintf(err, "artpull: the rules file %s (ARTPULL_RULES), %s; nothing done\n",
                   text::shown_safely(settings.rules).c_str(), why.c_str());
      return false;
    }
    rules = std::move(*parsed);
  }
  job.rules = rules::for_group(rules, job.group);
  job.now = std::chrono::system_clock::now();
  if (settings.kill_log.empty() || !job.rules.filters()) return true;
  // A log without an extension in the working directory would be taken for
  // an article by the driver, batched and deleted.
  const std::string_view name =
      std::string_view(settings.kill_log).substr(settings.kill_log.find_last_of("/\\") + 1);
  if (name.find('.') == std::string_view::npos) {
    std::fprintf(err,
                 "artpull: the kill log %s (ARTPULL_KILL_LOG) needs a name with an extension, "
                 "such as killed.log: a file without one is an article to the drivers; nothing "
                 "done\n",
                 text::shown_safely(settings.kill_log).c_str());
    return false;
  }
  if (int e = files::open_append(settings.kill_log, job.kill_log)) {
    std::fprintf(err, "artpull: cannot open the kill log %s (ARTPULL_KILL_LOG): %s; nothing done\n",
                 text::shown_safely(settings.kill_log).c_str(), files::describe(e).c_str());
    return false;
  }
  return true;
}

void close_kill_log(Job& job) {
  if (job.kill_log >= 0) files::close_file(job.kill_log);
  job.kill_log = -1;
}

void start_passing(State& st, std::vector<Passed> passed) {
  st.passed = std::move(passed);
  // What a saved mark has passed was settled by an earlier attempt.
  st.passed_settled = 0;
  while (st.passed_settled < st.passed.size() && st.saved &&
         st.passed[st.passed_settled].number <= *st.saved)
    ++st.passed_settled;
}

void settle_passed(Job& job, State& st) {
  if (!st.mark) return;
  std::string lines;
  for (; st.passed_settled < st.passed.size() && st.passed[st.passed_settled].number <= *st.mark;
       ++st.passed_settled) {
    const Passed& p = st.passed[st.passed_settled];
    if (p.rule->kind == rules::Kind::kMax) {
      ++st.capped;
      continue;
    }
    ++st.killed;
    if (job.kill_log >= 0) lines += log_line(job, p);
  }
  if (lines.empty() || !st.log_failure.empty()) return;
  if (int e = files::write_all(job.kill_log, lines.data(), lines.size()))
    st.log_failure = "cannot write the kill log " + text::shown_safely(job.settings.kill_log) +
                     ": " + files::describe(e) +
                     "; the articles it misses were killed all the same";
}

std::string passed_summary(const State& st) {
  std::string out;
  if (st.killed) out += ", " + std::to_string(st.killed) + " killed";
  if (st.capped) out += ", " + std::to_string(st.capped) + " passed over by the cap";
  return out;
}

}  // namespace artpull
