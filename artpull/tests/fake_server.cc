#include "artpull/tests/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace {

constexpr int kTickMs = 50;
constexpr auto kStallCap = std::chrono::seconds(20);
constexpr timeval kSendTimeout{10, 0};
// The server holds back its answer to QUIT until the client closes, to see
// whether it waits for it; a client that waits gets it after this long.
// Tests that look at that give their client a longer time-out.
constexpr auto kQuitWatch = std::chrono::seconds(10);
// How long a look at the record waits for the connections to end.
constexpr auto kSettleCap = std::chrono::seconds(60);

}  // namespace

std::string wire_block(const std::string& article, const std::string& eol) {
  std::string out;
  std::size_t pos = 0;
  while (pos < article.size()) {
    std::size_t lf = article.find('\n', pos);
    std::size_t end = lf == std::string::npos ? article.size() : lf;
    if (article[pos] == '.') out += '.';
    out.append(article, pos, end - pos);
    out += eol;
    pos = end + 1;
  }
  return out + "." + eol;
}

// One client connection.
struct Peer {
  FakeServer& srv;
  int fd;
  SSL* tls = nullptr;
  SSL_CTX* ctx = nullptr;  // for STARTTLS
  std::string in;
  bool authed = false;
  bool reader = false;  // after MODE READER on a transit server
  bool last_crlf = false;

  bool send(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      long n = tls ? SSL_write(tls, data.data() + done, static_cast<int>(data.size() - done))
                   : ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool reply(const std::string& line) { return send(line + srv.o_.eol); }

  // Waits until the client goes away (or the test ends), never forever.
  void stall() {
    auto until = std::chrono::steady_clock::now() + kStallCap;
    char c;
    while (!srv.stop_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kTickMs) > 0 && ::recv(fd, &c, 1, MSG_PEEK) <= 0) return;
    }
  }

  // Until the client has sent something or gone away (or the test ends).
  void await_input() {
    auto until = std::chrono::steady_clock::now() + kStallCap;
    while (!srv.stop_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kTickMs) > 0) return;
    }
  }

  // After QUIT: whether the client closes without waiting for the answer.
  bool closed_before_the_answer() {
    auto until = std::chrono::steady_clock::now() + kQuitWatch;
    char c;
    while (!srv.stop_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kTickMs) > 0) return ::recv(fd, &c, 1, MSG_PEEK) <= 0;
    }
    return false;
  }

  bool line(std::string& out) {
    for (;;) {
      std::size_t lf = in.find('\n');
      if (lf != std::string::npos) {
        out = in.substr(0, lf);
        in.erase(0, lf + 1);
        last_crlf = !out.empty() && out.back() == '\r';
        if (last_crlf) out.pop_back();
        return true;
      }
      if (!tls || SSL_pending(tls) == 0) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, kTickMs);
        if (srv.stop_) return false;
        if (rc <= 0) continue;
      }
      char buf[4096];
      long n = tls ? SSL_read(tls, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      std::lock_guard<std::mutex> lock(srv.mu_);
      ++srv.reads_;
    }
  }

  bool wants_login(bool for_article) const {
    const FakeOptions& o = srv.o_;
    return !o.user.empty() && !authed && (for_article || !o.login_for_articles_only);
  }

  std::uint64_t high() const {
    const FakeOptions& o = srv.o_;
    if (o.high) return o.high;
    return o.articles.empty() ? 0 : o.articles.rbegin()->first;
  }

  // false: the connection ends.
  bool article(std::uint64_t n) {
    const FakeOptions& o = srv.o_;
    if (wants_login(true)) return reply("480 login first");
    if (auto r = o.article_reply.find(n); r != o.article_reply.end()) return reply(r->second);
    auto a = o.articles.find(n);
    if (a == o.articles.end())
      return reply(o.answer_430.count(n) ? "430 no such article"
                                         : "423 no article " + std::to_string(n));
    std::string data = "220 " + std::to_string(n) + " <" + std::to_string(n) + "@fake>" + o.eol +
                       wire_block(a->second, o.eol);
    if (n == o.cut_in && !(o.cut_once && srv.cut_done_.exchange(true))) {
      std::size_t head = data.find(o.eol) + o.eol.size();
      send(data.substr(0, head + o.cut_after));
      {
        std::lock_guard<std::mutex> lock(srv.mu_);
        srv.cut_sent_ = true;
        srv.changed_.notify_all();
      }
      // A FIN, not a reset: requests still unread here must not make the
      // kernel throw away what the client has not read yet.
      if (!o.stall_at_cut) ::shutdown(fd, SHUT_WR);
      stall();
      return false;
    }
    return send(data);
  }

  bool offers(const std::string& capability) const {
    for (auto& c : srv.o_.capabilities)
      if (c == capability) return true;
    return false;
  }

  bool capabilities() {
    const FakeOptions& o = srv.o_;
    if (o.capabilities.empty()) return reply("500 what?");
    std::string out = "101 capabilities" + o.eol;
    for (auto& c : o.capabilities)
      if (!(tls && c == "STARTTLS")) out += c + o.eol;
    return send(out + "." + o.eol);
  }

  bool start_tls() {
    const FakeOptions& o = srv.o_;
    if (!offers("STARTTLS") || tls || !ctx) return reply("502 no");
    if (o.starttls == StartTls::kRefused) return reply(o.starttls_refusal);
    if (!reply("382 go ahead")) return false;
    if (o.starttls == StartTls::kBrokenHandshake) {
      // Once the client's hello is here, so that the answer is read as TLS.
      await_input();
      send("this is no TLS at all\r\n");
      return false;
    }
    in.clear();
    tls = SSL_new(ctx);
    SSL_set_fd(tls, fd);
    return SSL_accept(tls) == 1;
  }

  // The header lines of article n, and one header's value.
  static std::string head_of(const std::string& article) {
    std::size_t end = article.find("\n\n");
    return end == std::string::npos ? article : article.substr(0, end + 1);
  }
  static std::string header(const std::string& head, const std::string& name) {
    std::size_t at = 0;
    while (at < head.size()) {
      std::size_t lf = head.find('\n', at);
      std::string line = head.substr(at, lf - at);
      if (line.size() > name.size() && line.compare(0, name.size() + 1, name + ":") == 0)
        return line.substr(line.find_first_not_of(' ', name.size() + 1));
      at = lf == std::string::npos ? head.size() : lf + 1;
    }
    return "";
  }
  static std::string message_id(std::uint64_t n, const std::string& head) {
    std::string id = header(head, "Message-ID");
    return id.empty() ? "<" + std::to_string(n) + "@fake>" : id;
  }

  // OVER / XOVER FIRST[-[LAST]].
  bool overview(const std::string& verb, const std::string& arg) {
    const FakeOptions& o = srv.o_;
    if (wants_login(true)) return reply("480 login first");
    std::size_t dash = arg.find('-');
    std::uint64_t from = std::stoull(arg);
    std::uint64_t to = dash == std::string::npos ? from
                       : dash + 1 == arg.size()  ? UINT64_MAX
                                                 : std::stoull(arg.substr(dash + 1));
    std::string out;
    for (auto it = o.articles.lower_bound(from); it != o.articles.end() && it->first <= to; ++it) {
      const std::string head = head_of(it->second);
      const std::string& a = it->second;
      const std::size_t body = a.find("\n\n");
      const std::string body_text = body == std::string::npos ? "" : a.substr(body + 2);
      const auto lines = std::count(body_text.begin(), body_text.end(), '\n');
      std::string xref = header(head, "Xref");
      out += std::to_string(it->first) + "\t" + header(head, "Subject") + "\t" +
             header(head, "From") + "\t" + header(head, "Date") + "\t" +
             message_id(it->first, head) + "\t" + header(head, "References") + "\t" +
             std::to_string(a.size()) + "\t" + std::to_string(lines) +
             (xref.empty() ? "" : "\tXref: " + xref) + o.eol;
    }
    if (out.empty())
      return reply(verb == "OVER" ? "423 no articles in that range" : "420 no article(s) selected");
    return send("224 overview follows" + o.eol + out + "." + o.eol);
  }

  bool head(std::uint64_t n) {
    const FakeOptions& o = srv.o_;
    if (wants_login(true)) return reply("480 login first");
    auto a = o.articles.find(n);
    if (a == o.articles.end()) return reply("423 no article " + std::to_string(n));
    const std::string h = head_of(a->second);
    return send("221 " + std::to_string(n) + " " + message_id(n, h) + o.eol + wire_block(h, o.eol));
  }

  // LISTGROUP GROUP LOW-HIGH: the numbers of the articles there.
  bool listgroup(const std::string& arg) {
    const FakeOptions& o = srv.o_;
    if (!offers("READER")) return reply("500 what?");
    std::size_t blank = arg.find(' '), dash = arg.find('-');
    if (arg.substr(0, blank) != o.group || blank == std::string::npos || dash == std::string::npos)
      return reply("501 syntax");
    std::uint64_t from = std::stoull(arg.substr(blank + 1)), to = std::stoull(arg.substr(dash + 1));
    std::string out = "211 " + std::to_string(o.articles.size()) + " " + std::to_string(o.low) +
                      " " + std::to_string(high()) + " " + o.group + o.eol;
    for (auto it = o.articles.lower_bound(from); it != o.articles.end() && it->first <= to; ++it)
      out += std::to_string(it->first) + o.eol;
    return send(out + "." + o.eol);
  }

  // ---- posting ----

  static std::string message_id_of(const std::string& article) {
    std::size_t pos = 0;
    while (pos < article.size() && article[pos] != '\n') {
      std::size_t lf = article.find('\n', pos);
      if (lf == std::string::npos) lf = article.size();
      std::string name = article.substr(pos, std::min<std::size_t>(11, lf - pos));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "message-id:") {
        std::string v = article.substr(pos + 11, lf - pos - 11);
        v.erase(0, v.find_first_not_of(" \t"));
        return v;
      }
      pos = lf + 1;
    }
    return "";
  }

  bool known(const std::string& id) {
    std::lock_guard<std::mutex> lock(srv.mu_);
    return !id.empty() && (srv.ids_.count(id) || srv.o_.known_ids.count(id));
  }

  bool first_drop(PostDrop where) {
    return srv.o_.post_drop == where && !srv.drop_done_.exchange(true);
  }

  // The data block after the go-ahead, unstuffed; false when the client
  // went away (or the server drops it here).
  bool receive_article(std::string& article) {
    std::string l;
    bool first = true;
    while (line(l)) {
      {
        std::lock_guard<std::mutex> lock(srv.mu_);
        if (!last_crlf) ++srv.bare_lf_lines_;
      }
      if (l == ".") return true;
      if (first && srv.o_.hold_in_article && !srv.hold_done_.exchange(true)) {
        {
          std::lock_guard<std::mutex> lock(srv.mu_);
          srv.held_ = true;
          srv.changed_.notify_all();
        }
        stall();
        return false;
      }
      if (first && first_drop(PostDrop::kInArticle)) return false;
      first = false;
      article += (l.starts_with('.') ? l.substr(1) : l) + "\n";
    }
    return false;
  }

  void keep(const std::string& article, const std::string& id) {
    std::lock_guard<std::mutex> lock(srv.mu_);
    srv.posted_.push_back(article);
    if (!id.empty()) srv.ids_.insert(id);
  }

  // false: the connection ends.
  bool post_or_ihave(bool ihave, const std::string& offered) {
    const FakeOptions& o = srv.o_;
    if (wants_login(true)) return reply("480 login first");
    if (first_drop(PostDrop::kBeforeGoAhead)) return false;
    if (ihave && known(offered)) return reply("435 duplicate");
    const std::string& go = ihave ? o.ihave_reply : o.post_reply;
    if (!go.empty()) return reply(go);
    if (!reply(ihave ? "335 send it" : "340 send article")) return false;
    std::string article;
    if (!receive_article(article)) return false;
    const std::string id = message_id_of(article);
    {
      std::lock_guard<std::mutex> lock(srv.mu_);
      srv.received_.push_back(article);
    }
    if (known(id)) return reply(ihave ? "437 duplicate" : "441 435 Duplicate");
    if (!o.posted_reply.empty()) return reply(o.posted_reply);
    if (auto refused = o.refused_ids.find(id); refused != o.refused_ids.end())
      return reply(refused->second);
    keep(article, id);
    if (first_drop(PostDrop::kBeforeAnswer)) return false;
    return reply(ihave ? "235 thanks" : "240 article posted");
  }

  void run() {
    const FakeOptions& o = srv.o_;
    if (o.stall_greeting) return stall();
    const auto until = std::chrono::steady_clock::now() + kStallCap;
    while (o.greet_when && !*o.greet_when && !srv.stop_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!reply(o.greeting)) return;
    std::string cmd;
    while (line(cmd)) {
      {
        std::lock_guard<std::mutex> lock(srv.mu_);
        srv.commands_.push_back(cmd);
        srv.flight_of_.push_back(srv.reads_);
      }
      std::string verb = cmd.substr(0, cmd.find(' '));
      std::string arg = cmd.find(' ') == std::string::npos ? "" : cmd.substr(cmd.find(' ') + 1);
      bool go_on = true;
      const bool reading = verb == "GROUP" || verb == "ARTICLE" || verb == "LISTGROUP" ||
                           verb == "POST" || verb == "OVER" || verb == "XOVER" || verb == "HEAD";
      if (o.unknown_verbs.count(verb)) {
        go_on = reply("500 what?");
      } else if (o.transit && !reader && reading) {
        go_on = reply("502 transit service only");
      } else if (verb == "MODE") {
        reader = true;
        go_on = reply("200 reader here");
      } else if (cmd.starts_with("AUTHINFO USER ")) {
        go_on = reply(cmd.substr(14) == o.user ? "381 password please" : "481 who?");
      } else if (cmd.starts_with("AUTHINFO PASS ")) {
        authed = !o.user.empty() && cmd.substr(14) == o.password;
        go_on = reply(authed ? "281 welcome" : "481 wrong password");
      } else if (verb == "GROUP") {
        if (wants_login(false))
          go_on = reply("480 login first");
        else if (!o.group_reply.empty())
          go_on = reply(o.group_reply);
        else if (arg != o.group)
          go_on = reply("411 no such group");
        else
          go_on = reply("211 " + std::to_string(o.articles.size()) + " " + std::to_string(o.low) +
                        " " + std::to_string(high()) + " " + o.group);
      } else if (verb == "CAPABILITIES") {
        go_on = capabilities();
      } else if (verb == "STARTTLS") {
        go_on = start_tls();
      } else if (verb == "LISTGROUP") {
        go_on = listgroup(arg);
      } else if (verb == "ARTICLE") {
        go_on = article(std::stoull(arg));
      } else if (verb == "OVER" || verb == "XOVER") {
        go_on = overview(verb, arg);
      } else if (cmd == "LIST OVERVIEW.FMT") {
        go_on = wants_login(false)
                    ? reply("480 login first")
                    : send("215 order of fields" + o.eol + "Subject:" + o.eol + "From:" + o.eol +
                           "Date:" + o.eol + "Message-ID:" + o.eol + "References:" + o.eol +
                           ":bytes" + o.eol + ":lines" + o.eol + "Xref:full" + o.eol + "." + o.eol);
      } else if (verb == "HEAD") {
        go_on = head(std::stoull(arg));
      } else if (verb == "POST" || verb == "IHAVE") {
        go_on = post_or_ihave(verb == "IHAVE", arg);
      } else if (verb == "QUIT") {
        if (o.close_on_quit) return;
        if (closed_before_the_answer()) {
          std::lock_guard<std::mutex> lock(srv.mu_);
          ++srv.quits_unwaited_;
        }
        reply("205 bye");
        go_on = false;
      } else {
        go_on = reply("500 what?");
      }
      if (!go_on) return;
    }
  }
};

FakeServer::FakeServer(FakeOptions o) : o_(std::move(o)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr) != 1 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error(std::string("fake server: ") + std::strerror(errno));
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

bool FakeServer::connection_waiting() const {
  pollfd p{listener_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A connection is either waiting in the listener's queue, being accepted
// (the flag is set before the accept, under the lock held here) or counted.
void FakeServer::settle(bool and_ended) {
  const auto deadline = std::chrono::steady_clock::now() + kSettleCap;
  std::unique_lock<std::mutex> lock(mu_);
  while (accepting_ || connection_waiting() || (and_ended && serving_ > 0)) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    changed_.wait_for(lock, std::chrono::milliseconds(kTickMs));
  }
}

std::vector<std::string> FakeServer::commands() {
  settle(true);
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

std::vector<std::vector<std::string>> FakeServer::flights() {
  settle(true);
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::vector<std::string>> out;
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    if (i == 0 || flight_of_[i] != flight_of_[i - 1]) out.emplace_back();
    out.back().push_back(commands_[i]);
  }
  return out;
}

int FakeServer::quits_unwaited() {
  settle(true);
  std::lock_guard<std::mutex> lock(mu_);
  return quits_unwaited_;
}

int FakeServer::connections() {
  settle(false);
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

bool FakeServer::wait_for_the_cut(std::chrono::seconds cap) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, cap, [this] { return cut_sent_; });
}

std::vector<std::string> FakeServer::posted() {
  settle(true);
  std::lock_guard<std::mutex> lock(mu_);
  return posted_;
}

std::vector<std::string> FakeServer::received() {
  settle(true);
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

int FakeServer::bare_lf_lines() {
  settle(true);
  std::lock_guard<std::mutex> lock(mu_);
  return bare_lf_lines_;
}

bool FakeServer::wait_for_the_hold(std::chrono::seconds cap) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, cap, [this] { return held_; });
}

namespace {

SSL_CTX* server_tls(const FakeOptions& o) {
  if (o.tls_cert.empty()) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (o.tls_version) {
    SSL_CTX_set_min_proto_version(ctx, o.tls_version);
    SSL_CTX_set_max_proto_version(ctx, o.tls_version);
  }
  BIO* cb = BIO_new_mem_buf(o.tls_cert.data(), static_cast<int>(o.tls_cert.size()));
  BIO* kb = BIO_new_mem_buf(o.tls_key.data(), static_cast<int>(o.tls_key.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  return ctx;
}

}  // namespace

// Each connection has a thread of its own, so that one a keeper holds open
// never keeps another waiting for its greeting.
void FakeServer::serve() {
  SSL_CTX* ctx = server_tls(o_);
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kTickMs) <= 0) continue;
    std::unique_lock<std::mutex> lock(mu_);
    accepting_ = true;
    lock.unlock();
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    lock.lock();
    accepting_ = false;
    if (fd >= 0) {
      ++connections_;
      ++serving_;
      peers_.emplace_back([this, fd, ctx] { serve_peer(fd, ctx); });
    }
    changed_.notify_all();
  }
  for (auto& t : peers_) t.join();
  if (ctx) SSL_CTX_free(ctx);
}

void FakeServer::serve_peer(int fd, SSL_CTX* ctx) {
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kSendTimeout, sizeof kSendTimeout);
  Peer peer{*this, fd, nullptr, ctx, {}, false};
  if (ctx && o_.implicit_tls) {
    peer.tls = SSL_new(ctx);
    SSL_set_fd(peer.tls, fd);
    if (SSL_accept(peer.tls) == 1) peer.run();
    ERR_clear_error();
    SSL_free(peer.tls);
  } else {
    peer.run();
    if (peer.tls) SSL_free(peer.tls);
    ERR_clear_error();
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  --serving_;
  changed_.notify_all();
}
