// Where the login comes from and when it may go: the netrc must be the
// user's own and closed to others, and the connection private.
#include "artpull/login.h"

#include "artpull/files.h"
#include "common/text_rules.h"

namespace artpull {
namespace {

constexpr std::size_t kMaxNetrc = 1 << 20;

bool safe_in_command(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

Login credentials(const Settings& settings, const std::string& host) {
  std::string path = settings.netrc;
  if (path.empty()) path = files::default_netrc();
  if (path.empty())
    set_up_fault("the server asks for a login, and there is no home directory for ~/.netrc");
  std::string text;
  files::Private facts;
  int err = files::read_private(path, kMaxNetrc, text, facts);
  if (err)
    set_up_fault("the server asks for a login, and " + path +
                 " cannot be read: " + files::describe(err));
  // Passwords in a file that others can read or change are not passwords.
  if (!facts.regular) set_up_fault(path + " is not a plain file; no login sent");
  if (!facts.mine) set_up_fault(path + " belongs to another user; no login sent");
  if (facts.others)
    set_up_fault(path + " is open to group or others (" + files::how_to_make_private(path) +
                 "); no login sent");
  auto login = netrc_login(text, host);
  files::forget(text);
  if (!login) set_up_fault("the server asks for a login, and " + path + " has none for " + host);
  if (!safe_in_command(login->user) || !safe_in_command(login->password))
    set_up_fault("the login for " + host + " in " + path + " holds a line break; no login sent");
  return *login;
}

// A password goes only where no one on the way can read it.
void check_login_is_private(const Session& s, const Settings& settings, const std::string& host) {
  if (s.tls || settings.plain_auth == PlainAuth::kAllowed || net::peer_is_loopback(s.conn)) return;
  set_up_fault("the server asks for a login, and the connection to " + host +
               " has no TLS; no login sent (ARTPULL_PLAIN_AUTH=1 sends it anyway)");
}

}  // namespace

void authenticate(Session& s, const Settings& settings, const std::string& host) {
  // A login never goes through a keeper's socket: the call connects on its own.
  if (s.kept) set_up_fault("the kept connection asks for a login");
  if (s.authenticated) set_up_fault("the server asks for a login again after accepting one");
  check_login_is_private(s, settings, host);
  Login login = credentials(settings, host);
  s.doing = " (login)";
  s.queue("AUTHINFO USER " + login.user);
  std::string reply = s.read_reply();
  if (code_of(reply) == 381) {
    s.queue("AUTHINFO PASS " + login.password);
    reply = s.read_reply();
  }
  files::forget(login.password);
  if (code_of(reply) != 281) set_up_fault("login refused: " + text::shown_safely(reply));
  s.authenticated = true;
}

std::string login_name(const Settings& settings, const std::string& host) {
  const std::string path = settings.netrc.empty() ? files::default_netrc() : settings.netrc;
  std::string text;
  files::Private facts;
  if (path.empty() || files::read_private(path, kMaxNetrc, text, facts) != 0) return "";
  auto login = netrc_login(text, host);
  files::forget(text);
  if (!login) return "";
  files::forget(login->password);
  return login->user;
}

}  // namespace artpull
