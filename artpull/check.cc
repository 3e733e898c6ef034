// The check of a server, step by step as a fetch takes them.
#include "artpull/check.h"

#include "artpull/fetch.h"
#include "artpull/login.h"
#include "artpull/opening.h"
#include "artpull/session.h"
#include "common/text_rules.h"

namespace artpull {
namespace {

// A host containing a colon is bracketed so the port stays readable: host "::1" with port 563
// gives "[::1]:563".
std::string how_connected(const net::Endpoint& where, const Session& s) {
  const std::string at =
      (where.host.find(':') != std::string::npos ? "[" + where.host + "]" : where.host) + ":" +
      std::to_string(where.port);
  // The endpoint's own flag is tested first; TLS on the session without it is what gets reported
  // as STARTTLS.
  if (where.tls) return at + ", TLS from the first byte";
  return at + (s.tls ? ", TLS after STARTTLS" : ", without TLS");
}

void say_tls(std::FILE* out, const Session& s, const Settings& settings) {
  if (!s.tls) {
    std::fprintf(out, "tls: none%s\n",
                 settings.tls == TlsUse::kOff ? " (ARTPULL_TLS=off)" : " (the server offers none)");
    return;
  }
  const net::TlsFacts facts = net::tls_facts(s.conn);
  std::fprintf(out, "tls: %s, certificate subject %s (checked)\n",
               text::shown_safely(facts.version).c_str(),
               text::shown_safely(facts.subject).c_str());
}

// LIST OVERVIEW.FMT needs a reader, and so asks for the login where the
// server wants one before reading; its answer names the overview's fields.
std::string overview_fields(Session& s, const Settings& settings, const net::Endpoint& where,
                            std::string& login) {
  // Goes round again only after a 480 that led to a login; any other reply leaves the loop.
  for (;;) {
    s.queue("LIST OVERVIEW.FMT");
    s.doing = " (after LIST OVERVIEW.FMT)";
    const std::string reply = s.read_reply();
    const int code = code_of(reply);
    // A 480 on a session already logged in is treated as unexpected, because logging in again
    // would only repeat the same exchange.
    if (code == 480 && s.authenticated) unexpected("LIST OVERVIEW.FMT", reply);
    if (code == 480) {
      authenticate(s, settings, where.host);
      login = "accepted for " + login_name(settings, where.host) + " (the server asked for it)";
      continue;
    }
    // A refusal here is not a failure of the check: its text stands in for the fields, and the
    // verdict can still be that a fetch would work.
    if (code != 215) return "not listed (" + text::shown_safely(reply) + ")";
    std::string fields;
    // A 215 is followed by a block of lines, which has to be read off the connection before the
    // next command's reply can be.
    s.read_block_lines(kMaxReplyLine, [&](std::string_view line) {
      if (!fields.empty()) fields += ' ';
      fields += text::shown_safely(line);
    });
    return fields;
  }
}

std::string listed(const Capabilities& caps) {
  if (!caps.known) return "none (the server does not know CAPABILITIES)";
  std::string out;
  for (const std::string& line : caps.listed)
    out += (out.empty() ? "" : ", ") + text::shown_safely(line);
  return out;
}

}  // namespace

int check(const std::string& server, const Settings& settings, std::FILE* out, std::FILE* err) {
  const std::string label = text::shown_safely(server);
  auto where = parse_server(server);
  if (!where) {
    std::fprintf(err, "artpull: %s is not a server (host, host:port or nntps://host[:port])\n",
                 label.c_str());
    return kRefused;
  }
  Session s;
  ServerFacts facts;
  const Dial dial{
      .settings = settings, .where = *where, .err = err, .speaker = "artpull: " + label};
  try {
    open_session(s, dial, facts);
    std::fprintf(out, "server: %s\n", how_connected(*where, s).c_str());
    say_tls(out, s, settings);
    std::fprintf(out, "greeting: %s\n", text::shown_safely(facts.greeting).c_str());
    // Stands unless a login happens: overview_fields overwrites it through the reference after a
    // 480, and the branch below after an offered login.
    std::string login = "none asked for";
    const std::string fields = overview_fields(s, settings, *where, login);
    // A login the server offers but does not ask for yet is tried all the
    // same, so that a wrong one shows now rather than in the first fetch.
    const std::string user = login_name(settings, where->host);
    // With caps_due set, the capabilities are not in hand yet, so whether a login is offered is
    // asked first and tested again inside.
    if (!s.authenticated && !user.empty() && (facts.caps_due || facts.caps.authinfo)) {
      if (facts.caps_due) facts.caps = ask_capabilities(s);
      facts.caps_due = false;
      if (facts.caps.authinfo) {
        authenticate(s, settings, where->host);
        login = "accepted for " + user + " (offered; the server has not asked for one yet)";
      }
    }
    // Asked again after a login, since a server may list different capabilities then. Without one,
    // they are asked only if still due: a server just found to offer no login is not asked twice.
    if (facts.caps_due || s.authenticated) facts.caps = ask_capabilities(s);
    std::fprintf(out, "login: %s\n", login.c_str());
    std::fprintf(out, "capabilities: %s\n", listed(facts.caps).c_str());
    std::fprintf(
        out, "overview: %s; fields %s\n",
        facts.caps.over ? "OVER" : "no OVER listed: rules read XOVER, or HEAD where it is none",
        fields.c_str());
    quit(s);
  } catch (const Fault& f) {
    // The reason goes to err and the verdict to out, after whatever findings were already printed
    // there.
    std::fprintf(err, "artpull: %s: %s\n", label.c_str(), text::shown_safely(f.what).c_str());
    std::fprintf(out, "a fetch would fail\n");
    return kFailed;
  }
  std::fprintf(out, "a fetch would work\n");
  return kDone;
}

}  // namespace artpull
