// A scripted news server on 127.0.0.1, in threads of the test process. It
// speaks enough NNTP for the fetcher, and its options make it misbehave in
// the ways a real server or network can.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;

enum class StartTls {
  kWorks,           // 382, then the handshake with tls_cert
  kRefused,         // starttls_refusal
  kBrokenHandshake  // 382, then bytes that are no TLS
};

// Where the connection ends while the first article is offered.
enum class PostDrop {
  kNone,
  kBeforeGoAhead,  // the offer read, no answer
  kInArticle,      // the article's first line read
  kBeforeAnswer,   // the whole article read and kept, no answer
};

struct FakeOptions {
  std::string greeting = "200 fake news ready";
  bool stall_greeting = false;
  // Set: the greeting waits until the flag is true (at most a cap), so that
  // a test can act while a client is connected and waiting.
  const std::atomic<bool>* greet_when = nullptr;
  std::string eol = "\r\n";  // the server's line end
  std::string group = "test.a";
  std::uint64_t low = 1;
  std::uint64_t high = 0;                              // 0: the highest article number
  std::map<std::uint64_t, std::string> articles;       // as stored: LF line ends
  std::set<std::uint64_t> answer_430;                  // missing numbers answered 430, not 423
  std::string group_reply;                             // instead of 211/411
  std::map<std::uint64_t, std::string> article_reply;  // instead of the article
  std::string user, password;                          // non-empty: a login is wanted
  bool login_for_articles_only = false;
  std::uint64_t cut_in = 0;       // article whose data block is cut...
  std::size_t cut_after = 0;      // ...after this many bytes of it
  bool stall_at_cut = false;      // stall there instead of closing
  bool cut_once = false;          // only the first connection that asks is cut
  std::string tls_cert, tls_key;  // PEM; non-empty: TLS from the first byte...
  bool implicit_tls = true;       // ...or only after STARTTLS
  int tls_version = 0;            // the only protocol offered (TLS1_3_VERSION); 0: any
  // Lines of the CAPABILITIES answer; none: the command is unknown. READER
  // brings LISTGROUP with a range, STARTTLS the command.
  std::vector<std::string> capabilities;
  StartTls starttls = StartTls::kWorks;
  std::string starttls_refusal = "580 cannot now";
  // A transit server: reading commands get 502 until MODE READER.
  bool transit = false;
  // OVER, XOVER and HEAD answer from the articles' own headers, Bytes being
  // the stored size; the verbs named here are answered 500, as unknown.
  std::set<std::string> unknown_verbs;
  // Posting: every article taken is kept (posted()), and one whose
  // Message-ID the server holds is refused as a duplicate, as INN does:
  // "441 435 Duplicate" to POST, 435 to the IHAVE offer.
  std::set<std::string> known_ids;  // held before the first article
  std::string post_reply;           // instead of 340
  std::string ihave_reply;          // instead of 335
  std::string posted_reply;         // instead of 240 or 235; the article is not kept
  // Likewise, for the articles of these Message-IDs alone.
  std::map<std::string, std::string> refused_ids;
  PostDrop post_drop = PostDrop::kNone;  // the first article offered only
  // The first article stops after its first line until the client goes
  // away; wait_for_the_hold() tells when it is there.
  bool hold_in_article = false;
  bool close_on_quit = false;  // QUIT answered by closing, without 205
};

class FakeServer {
 public:
  explicit FakeServer(FakeOptions o);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // What the server has seen is read once it has seen all of it: the
  // accessors below first wait until every connection made so far has
  // been served to its end, the client's last bytes read, so that a client
  // that has finished is never read ahead of the server's thread. A client
  // that is still connected (a keeper) would hold them up until the
  // deadline.
  std::vector<std::string> commands();  // every line received, in order
  // The commands by the read that brought them: those of one flight
  // arrived together, before the server answered any of them.
  std::vector<std::vector<std::string>> flights();
  // QUITs whose client had closed before the answer: it did not wait.
  int quits_unwaited();
  // Connections accepted, after every one that waits to be accepted; it
  // does not wait for their end.
  int connections();
  // Waits until the cut article has gone out up to its cut, at most `cap`;
  // false when it has not.
  bool wait_for_the_cut(std::chrono::seconds cap);
  // The articles taken, in order, with LF line ends and the dot-stuffing
  // undone; waits as commands() does.
  std::vector<std::string> posted();
  // Every article whose data block came in whole, kept or not (a duplicate,
  // a refusal, a connection dropped before the answer), in order.
  std::vector<std::string> received();
  // Lines of posted data that did not end in CR LF.
  int bare_lf_lines();
  // Waits until the held article's first line is here, at most `cap`.
  bool wait_for_the_hold(std::chrono::seconds cap);

 private:
  void serve();
  void serve_peer(int fd, ssl_ctx_st* ctx);
  void settle(bool and_ended);
  bool connection_waiting() const;
  FakeOptions o_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  int connections_ = 0;
  bool accepting_ = false;  // between the listener's signal and the accept
  int serving_ = 0;         // connections whose thread has not ended yet
  std::vector<std::string> commands_;
  std::vector<int> flight_of_;  // per command
  int reads_ = 0;
  int quits_unwaited_ = 0;
  std::atomic<bool> cut_done_{false};
  bool cut_sent_ = false;
  std::vector<std::string> posted_;
  std::vector<std::string> received_;
  std::set<std::string> ids_;
  int bare_lf_lines_ = 0;
  std::atomic<bool> drop_done_{false};
  std::atomic<bool> hold_done_{false};
  bool held_ = false;
  std::list<std::thread> peers_;
  std::thread thread_;
  friend struct Peer;
};

// The wire form of an article's data block: dot-stuffed, `eol` line ends,
// with the terminating line.
std::string wire_block(const std::string& article, const std::string& eol);
