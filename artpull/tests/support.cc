#include "artpull/tests/support.h"

#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <utility>
#include <vector>

const std::string kTricky =
    "Subject: dots\nMessage-ID: <t@fake>\n\n.\n..\n...\n.leading dot\n"
    "a line with a CR\r inside\n\nlast line\n";

std::map<std::uint64_t, std::string> plain_articles(std::uint64_t from, std::uint64_t to) {
  std::map<std::uint64_t, std::string> m;
  for (auto n = from; n <= to; ++n)
    m[n] = "Subject: article " + std::to_string(n) + "\n\nbody of " + std::to_string(n) + "\n";
  return m;
}

namespace {

// Whether both numbers of the certificate's ECDSA signature take all 32
// bytes. Wine's crypt32 rejects a valid signature in which either has a
// leading zero byte (one signature in 128) as TRUST_E_CERT_SIGNATURE;
// OpenSSL verifies it.
bool full_width_signature(const X509* x) {
  const ASN1_BIT_STRING* bits = nullptr;
  X509_get0_signature(&bits, nullptr, x);
  const unsigned char* der = ASN1_STRING_get0_data(bits);
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(bits));
  if (!sig) return false;
  const bool full =
      BN_num_bytes(ECDSA_SIG_get0_r(sig)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(sig)) == 32;
  ECDSA_SIG_free(sig);
  return full;
}

}  // namespace

namespace {

template <typename Read>
auto from_pem(const std::string& pem, Read read) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  auto* x = read(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return x;
}

}  // namespace

Cert make_cert(const char* san) {
  return make_cert(san, CertShape{});
}

Cert make_cert(const char* san, const CertShape& shape) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* ca = shape.issuer ? from_pem(shape.issuer->cert, PEM_read_bio_X509) : nullptr;
  EVP_PKEY* signer = shape.issuer ? from_pem(shape.issuer->key, PEM_read_bio_PrivateKey) : key;
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), shape.issuer ? 2 : 1);
  X509_gmtime_adj(X509_getm_notBefore(x), shape.valid_from);
  X509_gmtime_adj(X509_getm_notAfter(x), shape.valid_to);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(shape.issuer ? "fake leaf" : "fake news"), -1, -1, 0);
  X509_set_issuer_name(x, ca ? X509_get_subject_name(ca) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, ca ? ca : x, x, nullptr, nullptr, 0);
  std::vector<std::pair<int, const char*>> extensions = {
      {NID_subject_alt_name, san},
      {NID_basic_constraints, shape.issuer ? "critical,CA:FALSE" : "critical,CA:TRUE"}};
  if (shape.usage) extensions.emplace_back(NID_ext_key_usage, shape.usage);
  for (auto [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Each signing draws a new nonce, so a new signature.
  do X509_sign(x, signer, EVP_sha256());
  while (!full_width_signature(x));
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  };
  Cert c{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }), pem([&](BIO* b) {
           PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
         })};
  X509_free(x);
  if (ca) X509_free(ca);
  if (signer != key) EVP_PKEY_free(signer);
  EVP_PKEY_free(key);
  return c;
}
