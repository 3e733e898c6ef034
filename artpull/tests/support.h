// What the fetcher's tests share: files read and written whole, articles to
// serve, and certificates for the scripted server's TLS.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

std::string slurp(const std::filesystem::path& p);
void spit(const std::filesystem::path& p, const std::string& bytes);

// Articles as a reader stores them, with the lines that dot-stuffing and
// line ends get wrong.
extern const std::string kTricky;
// Articles `from` to `to`, each with a subject and a body of its own.
std::map<std::uint64_t, std::string> plain_articles(std::uint64_t from, std::uint64_t to);

struct Cert {
  std::string cert, key;  // PEM
};
// A self-signed certificate that is its own CA, for the names in `san`.
Cert make_cert(const char* san);
// What a certificate is like beyond its names.
struct CertShape {
  long valid_from = -60, valid_to = 3600;  // seconds from now
  const char* usage = nullptr;             // extended key usage ("clientAuth"); none: any
  const Cert* issuer = nullptr;            // its CA; none: it is its own
};
Cert make_cert(const char* san, const CertShape& shape);

// A server's certificate for 127.0.0.1 and what the client is given to
// trust, with the reason the client refuses it in (null: accepted). Both
// builds of the fetcher give the same reasons.
struct CertCase {
  struct Made {
    Cert served;
    std::string trusted;  // PEM for ARTPULL_CAFILE; empty: none
  };
  const char* name;
  Made (*make)();
  const char* says;
};
extern const std::vector<CertCase> kCertCases;
void PrintTo(const CertCase& c, std::ostream* os);

// Starts `argv` (the first a path) in `dir`, in a session of its own, with
// exactly `env`, standard input from `input` and both outputs to `output`
// (made anew).
pid_t start_program(const std::filesystem::path& dir, const std::vector<std::string>& argv,
                    std::vector<std::string> env, const std::string& input,
                    const std::string& output);

// The exit status of a started program (128 + the signal for one killed),
// which must end within `cap`: past it, it is killed, the test fails and
// the answer is -1.
int finish_in_time(pid_t pid, std::chrono::seconds cap);
