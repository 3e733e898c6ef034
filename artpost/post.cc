// The flow of one run: take the out directory, ready every article (check
// it, give it its Message-ID) before the first byte goes out, then offer
// them one by one over one session and settle each file by the answer.
#include "artpost/post.h"

#include <optional>

#include "artpost/article.h"
#include "artpost/kill_point.h"
#include "artpost/outbox.h"
#include "artpull/connection_settings.h"
#include "artpull/fault.h"
#include "artpull/files.h"
#include "artpull/stop.h"
#include "common/text_rules.h"

namespace artpost {
namespace {

namespace files = artpull::files;
using artpull::Fault;
using artpull::SetUpFault;

constexpr std::size_t kRandomBytes = 16;  // 128 bits

struct Article {
  std::string name;
  std::string id;
};

struct Tally {
  unsigned sent = 0;
  unsigned rejected = 0;
  unsigned later = 0;
  unsigned unsynced = 0;  // moved, but not yet surely on disk there
  bool listed = false;    // the out directory's articles are known
};

struct Job {
  const PostSettings& settings;
  std::FILE* err;
  std::string label;   // the server, shown safely
  std::string domain;  // found at the first article without an ID
  Tally tally;
};

void say(const Job& job, const std::string& text) {
  std::fprintf(job.err, "artpost: %s\n", text::shown_safely(text).c_str());
}

// ---- readying --------------------------------------------------------------------------

const std::string& id_domain(Job& job) {
  if (!job.domain.empty()) return job.domain;
  std::string d = job.settings.domain;
  if (d.empty()) d = files::host_name();
  if (!valid_domain(d))
    artpull::set_up_fault("the host's name \"" + d +
                          "\" is no domain for a Message-ID; set ARTPOST_DOMAIN");
  return job.domain = d;
}

std::string fresh_id(Job& job) {
  char random[kRandomBytes];
  if (int err = files::random_bytes(random, sizeof random))
    artpull::set_up_fault("no random bytes from the system: " + files::describe(err));
  return new_message_id(std::string_view(random, sizeof random), id_domain(job));
}

// Where the move put the article, and the doubt a failed sync leaves.
std::string placed(Job& job, const Moved& moved) {
  if (moved.unsynced.empty()) return moved.to;
  ++job.tally.unsynced;
  return moved.to + ", but " + moved.unsynced + "; a power loss may bring it back";
}

// `who` names the file, and its Message-ID once it has one.
void reject(Job& job, const std::string& name, const std::string& who, const std::string& why) {
  const Moved moved = move_to_rejected(name, why);
  kill_point::reached(kill_point::Point::kMoved);
  say(job, who + ": rejected (" + why + "); now " + placed(job, moved));
  ++job.tally.rejected;
}

// The article checked, and with its Message-ID in the file, synced, before
// anything of it is sent: a retry after any failure sends the same ID,
// which the server recognises. Nothing when it was rejected.
std::optional<Article> ready(Job& job, const std::string& name) {
  const std::string bytes = read_article(name);
  if (bytes.size() > kMaxArticle) {
    reject(job, name, name, "not sent: larger than " + std::to_string(kMaxArticle >> 20) + " MiB");
    return std::nullopt;
  }
  Checked c;
  if (auto why = check_article(bytes, c)) {
    reject(job, name, name, "not sent: " + *why);
    return std::nullopt;
  }
  if (c.message_id.empty()) {
    c.message_id = fresh_id(job);
    replace_article(name, with_message_id(bytes, c.message_id));
    kill_point::reached(kill_point::Point::kIdWritten);
  }
  return Article{name, c.message_id};
}

// ---- offering ---------------------------------------------------------------------------

std::string offer_line(Command command, const Article& a) {
  return command == Command::kPost ? "POST" : "IHAVE " + a.id;
}

const char* verb(Command command) {
  return command == Command::kPost ? "POST" : "IHAVE";
}

// The offer, logging in once when the server wants a login first, and
// asking for the reader mode once when a POST's answer says it is missing.
std::string offer(Link& link, Command command, const Article& a, Outcome& outcome) {
  std::string reply = link.ask(offer_line(command, a));
  if (command == Command::kPost && link.became_reader(reply)) reply = link.ask("POST");
  outcome = answer_to_offer(command, reply);
  if (outcome != Outcome::kLogin) return reply;
  link.log_in();
  reply = link.ask(offer_line(command, a));
  outcome = answer_to_offer(command, reply);
  if (outcome == Outcome::kLogin) outcome = Outcome::kLater;
  return reply;
}

// The file is read again: between readying and sending, only this run
// could have changed it.
std::string exchange(Link& link, Command command, const Article& a, Outcome& outcome) {
  std::string reply = offer(link, command, a, outcome);
  if (outcome != Outcome::kGoAhead) return reply;
  reply = link.send_block(wire_form(read_article(a.name)));
  outcome = answer_to_article(command, reply);
  if (outcome == Outcome::kLogin) outcome = Outcome::kLater;
  return reply;
}

void settle(Job& job, const Article& a, Command command, Outcome outcome,
            const std::string& reply) {
  const std::string answer = text::shown_safely(reply);
  const std::string who = a.name + " " + a.id;
  switch (outcome) {
    case Outcome::kSent:
    case Outcome::kDuplicate: {
      const Moved moved = move_to_sent(a.name);
      kill_point::reached(kill_point::Point::kMoved);
      const std::string to = placed(job, moved);
      say(job, who + (outcome == Outcome::kSent ? ": sent; now " + to
                                                : ": the server has it already (\"" + answer +
                                                      "\"), sent before; now " + to));
      ++job.tally.sent;
      return;
    }
    case Outcome::kRejected:
      reject(job, a.name, who,
             std::string("refused by ") + job.label + " (" + verb(command) + "): " + answer);
      return;
    default:
      say(job, who + ": left for the next run: " + verb(command) + " answered \"" + answer + "\"");
      ++job.tally.later;
  }
}

// Over one session, in order; a session that breaks leaves this article and
// every one after it for the next run. A break between the article's end
// and the answer is one of those: the next run offers the same ID again,
// and the server's duplicate answer settles it.
void post_all(Job& job, Link& link, Command command, const std::vector<Article>& articles) {
  std::size_t i = 0;
  try {
    for (; i < articles.size(); ++i) {
      if (artpull::stop_requested()) artpull::fault("interrupted");
      Outcome outcome = Outcome::kLater;
      const std::string reply = exchange(link, command, articles[i], outcome);
      kill_point::reached(kill_point::Point::kAnswered);
      settle(job, articles[i], command, outcome, reply);
    }
  } catch (const SetUpFault&) {
    job.tally.later += static_cast<unsigned>(articles.size() - i);
    throw;
  } catch (const Fault& f) {
    if (i == articles.size()) throw;
    say(job, articles[i].name + " " + articles[i].id + ": left for the next run: " + f.what);
    job.tally.later += static_cast<unsigned>(articles.size() - i);
    if (articles.size() - i > 1)
      say(job, std::to_string(articles.size() - i - 1) + " more left for the next run");
    return;
  }
  link.quit();
}

// ---- the run ----------------------------------------------------------------------------

int take_out_dir(const std::string& dir, files::HeldLock& held, std::FILE* err) {
  const std::string shown = text::shown_safely(dir);
  if (int e = files::change_dir(dir)) {
    std::fprintf(err, "artpost: cannot enter the out directory %s: %s\n", shown.c_str(),
                 files::describe(e).c_str());
    return kSetUpError;
  }
  files::Marks marks = files::Marks::kOurs;
  if (int e = files::take_work_dir(held.lock, marks)) {
    std::fprintf(err, "artpost: %s: %s; nothing done\n", shown.c_str(),
                 e == files::kHeldByAnotherRun ? "another run holds this directory"
                                               : ("cannot lock it: " + files::describe(e)).c_str());
    return kSetUpError;
  }
  return kAllSent;
}

int settle_paths(PostSettings& settings, std::FILE* err) {
  std::string failed;
  if (int e = artpull::settle_setting_paths(settings, failed)) {
    std::fprintf(err, "artpost: cannot tell where %s is: %s\n", text::shown_safely(failed).c_str(),
                 files::describe(e).c_str());
    return kSetUpError;
  }
  return kAllSent;
}

std::vector<Article> ready_all(Job& job) {
  remove_left_overs();
  const std::vector<std::string> waiting = waiting_articles();
  job.tally.listed = true;
  std::vector<Article> out;
  for (const std::string& name : waiting) {
    try {
      if (auto a = ready(job, name)) out.push_back(std::move(*a));
    } catch (const SetUpFault&) {
      throw;  // no Message-ID can be made for any of them
    } catch (const Fault& f) {
      // One file that cannot be read or moved holds up no other.
      say(job, name + ": left for the next run: " + f.what);
      ++job.tally.later;
    }
  }
  return out;
}

void send_all(Job& job, const artpull::net::Endpoint& where, const std::vector<Article>& articles) {
  const artpull::Settings connection = job.settings.connection();
  Link link(where, connection, job.err, "artpost: " + job.label);
  Command command = Command::kPost;
  try {
    command = link.open(job.settings.ihave);
  } catch (const SetUpFault&) {
    job.tally.later += static_cast<unsigned>(articles.size());
    throw;
  } catch (const Fault& f) {
    say(job, "cannot reach " + job.label + ": " + f.what + "; " + std::to_string(articles.size()) +
                 " article" + (articles.size() == 1 ? "" : "s") + " left for the next run");
    job.tally.later += static_cast<unsigned>(articles.size());
    return;
  }
  post_all(job, link, command, articles);
}

int summary(const Job& job) {
  // Where the out directory could not be read, nothing of it was counted.
  if (!job.tally.listed) {
    std::fprintf(job.err, "artpost: 0 sent, 0 rejected, every article left for the next run\n");
    return kNotAll;
  }
  std::fprintf(job.err, "artpost: %u sent, %u rejected, %u left for the next run\n", job.tally.sent,
               job.tally.rejected, job.tally.later);
  return job.tally.rejected || job.tally.later || job.tally.unsynced ? kNotAll : kAllSent;
}

}  // namespace

namespace {

constexpr artpull::env::Word kIhaveWords[] = {
    {"1", IhaveUse::kAlways},
    {"0", IhaveUse::kNever},
};

constexpr artpull::env::Row<PostSettings> kSettingRows[] = {
    artpull::env::path_row<&PostSettings::domain>(
        {.name = "ARTPOST_DOMAIN",
         .usage = "right-hand side of new Message-IDs (default: the\nhost's name)"}),
    artpull::env::word_row<&PostSettings::ihave>(
        {.name = "ARTPOST_IHAVE",
         .must_be = "1 (always IHAVE) or 0 (always POST)",
         .usage = "1: offer with IHAVE; 0: always POST; unset: IHAVE\n"
                  "only on a transit server that cannot become a reader"},
        kIhaveWords),
    artpull::kTimeoutRow<PostSettings>,
    artpull::kConnectTimeoutRow<PostSettings>,
    artpull::kNetrcRow<PostSettings>,
    artpull::kCaFileRow<PostSettings>,
    artpull::kTlsRow<PostSettings>,
    artpull::kPlainAuthRow<PostSettings>,
};

}  // namespace

artpull::Settings PostSettings::connection() const {
  artpull::Settings s;
  s.timeout = timeout;
  s.connect_timeout = connect_timeout;
  s.netrc = netrc;
  s.ca_file = ca_file;
  s.tls = tls;
  s.plain_auth = plain_auth;
  s.keep = std::chrono::seconds(0);
  return s;
}

std::span<const artpull::env::Row<PostSettings>> setting_rows() {
  return kSettingRows;
}

std::optional<PostSettings> read_post_settings(const artpull::env::Getter& get,
                                               std::string& message) {
  auto s = artpull::env::read(setting_rows(), get, message);
  if (s && !s->domain.empty() && !valid_domain(s->domain)) {
    message = "ARTPOST_DOMAIN must be a domain name: letters, digits, hyphens and dots";
    return std::nullopt;
  }
  return s;
}

int run(const std::vector<std::string>& args, const PostSettings& settings, std::FILE* err) {
  if (args.size() < 2 || args.size() > 3 || args[1].empty() ||
      (args.size() == 3 && args[2].empty())) {
    std::fprintf(err, "usage: artpost SERVER [DIR]  (DIR: the out directory, default %s)\n",
                 kDefaultDir);
    return kSetUpError;
  }
  const std::string label = text::shown_safely(args[1]);
  const auto where = artpull::parse_server(args[1]);
  if (!where) {
    std::fprintf(err, "artpost: %s is not a server (host, host:port or nntps://host[:port])\n",
                 label.c_str());
    return kSetUpError;
  }
  PostSettings here = settings;
  if (int status = settle_paths(here, err)) return status;
  // Before anything is read or moved: two runs on one directory would
  // send its articles twice.
  files::HeldLock held;
  if (int status = take_out_dir(args.size() == 3 ? args[2] : kDefaultDir, held, err)) return status;
  Job job{.settings = here, .err = err, .label = label, .domain = {}, .tally = {}};
  try {
    const std::vector<Article> articles = ready_all(job);
    if (!articles.empty()) send_all(job, *where, articles);
  } catch (const SetUpFault& f) {
    say(job, f.what);
    summary(job);
    return kSetUpError;
  } catch (const Fault& f) {
    say(job, f.what);
    summary(job);
    return kNotAll;
  }
  return summary(job);
}

}  // namespace artpost
