// What the fetcher's tests share beside their fixture (fetcher.h): articles
// to serve, and certificates for the scripted server's TLS.
#pragma once

#include <cstdint>
#include <map>
#include <string>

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
