// The server's certificate on Windows: its chain built against the
// system's roots and the CA file's, judged by the chain's own status bits
// and the SSL policy, and a refusal put in the words the POSIX build uses.
#include "artpull/certificate_win32.h"

#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "artpull/fault.h"
#include "artpull/utf16_win32.h"

namespace artpull::net {

std::string error_text(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string s = n ? text::utf8_of(text) : "";
  if (text) ::LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  char hex[32];
  std::snprintf(hex, sizeof hex, "error 0x%08lx", static_cast<unsigned long>(code));
  return s.empty() ? hex : s + " (" + hex + ")";
}

namespace {

// SECURITY_FLAG_IGNORE_UNKNOWN_CA of wininet.h, which the SSL policy takes.
constexpr DWORD kIgnoreUnknownCa = 0x00000100;
// SECURITY_FLAG_IGNORE_CERT_CN_INVALID: the name is checked here instead.
constexpr DWORD kIgnoreName = 0x00001000;

HCERTSTORE store_of_pem(const std::string& pem) {
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!store) fault("TLS set-up failed: " + error_text(::GetLastError()));
  int added = 0;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
    const std::size_t stop = pem.find(end, at);
    if (stop == std::string::npos) break;
    const std::string one = pem.substr(at, stop + end.size() - at);
    at = stop;
    DWORD len = 0;
    if (!::CryptStringToBinaryA(one.c_str(), static_cast<DWORD>(one.size()),
                                CRYPT_STRING_BASE64HEADER, nullptr, &len, nullptr, nullptr))
      continue;
    std::string der(len, '\0');
    if (!::CryptStringToBinaryA(one.c_str(), static_cast<DWORD>(one.size()),
                                CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()),
                                &len, nullptr, nullptr))
      continue;
    if (::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                           reinterpret_cast<const BYTE*>(der.data()), len,
                                           CERT_STORE_ADD_ALWAYS, nullptr))
      ++added;
  }
  if (added == 0) {
    ::CertCloseStore(store, 0);
    fault("the CA file holds no certificate");
  }
  return store;
}

// The chain's root is one of the CA file's certificates, byte for byte: a
// search for an "existing" certificate compares only the issuer and the
// serial number, which anybody can copy into a certificate of their own.
bool root_is_in(const CERT_CHAIN_CONTEXT* chain, HCERTSTORE extra) {
  if (!extra || chain->cChain == 0) return false;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  if (simple->cElement == 0) return false;
  const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  // Each step of the walk frees the certificate it was given.
  for (const CERT_CONTEXT* c = ::CertEnumCertificatesInStore(extra, nullptr); c;
       c = ::CertEnumCertificatesInStore(extra, c)) {
    if (c->cbCertEncoded == root->cbCertEncoded &&
        std::memcmp(c->pbCertEncoded, root->pbCertEncoded, root->cbCertEncoded) == 0) {
      ::CertFreeCertificateContext(c);
      return true;
    }
  }
  return false;
}

// The address bytes of an IPv4 or IPv6 literal; empty for a name.
std::string address_bytes(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1)
    return std::string(reinterpret_cast<const char*>(&a4), sizeof a4);
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1)
    return std::string(reinterpret_cast<const char*>(&a6), sizeof a6);
  return {};
}

// The certificate names the address among its IP entries. Not every SSL
// policy compares addresses, so an address is always checked here.
bool names_address(const CERT_CONTEXT* cert, const std::string& bytes) {
  const CERT_EXTENSION* ext = ::CertFindExtension(
      szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  if (!ext) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD len = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                             ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &len))
    return false;
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    found =
        e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
        std::string(reinterpret_cast<const char*>(e.IPAddress.pbData), e.IPAddress.cbData) == bytes;
  }
  ::LocalFree(names);
  return found;
}

// The names a certificate is for: its DNS and IP entries, or else its
// subject's simple name.
std::string names_of(const CERT_CONTEXT* cert) {
  std::string names;
  auto add = [&names](const std::string& name) { names += (names.empty() ? "" : ", ") + name; };
  const CERT_EXTENSION* ext = ::CertFindExtension(
      szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  CERT_ALT_NAME_INFO* entries = nullptr;
  DWORD len = 0;
  if (ext &&
      ::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                            ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &entries, &len)) {
    for (DWORD i = 0; i < entries->cAltEntry; ++i) {
      const CERT_ALT_NAME_ENTRY& e = entries->rgAltEntry[i];
      if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
        add(text::utf8_of(e.pwszDNSName));
      } else if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
                 (e.IPAddress.cbData == 4 || e.IPAddress.cbData == 16)) {
        char shown[INET6_ADDRSTRLEN] = "";
        if (::inet_ntop(e.IPAddress.cbData == 4 ? AF_INET : AF_INET6, e.IPAddress.pbData, shown,
                        sizeof shown))
          add(shown);
      }
    }
    ::LocalFree(entries);
  }
  if (!names.empty()) return names;
  wchar_t simple[256] = L"";
  ::CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, simple, 256);
  return simple[0] ? text::utf8_of(simple) : "no name at all";
}

void refuse(const std::string& why) {
  fault("the server's certificate is not trusted: " + why);
}

// What the user can do about a chain that leads to no root known here.
std::string ca_hint(const std::string& extra_ca_pem) {
  return extra_ca_pem.empty() ? "; a private CA is given with ARTPULL_CAFILE"
                              : "; the CA file of ARTPULL_CAFILE does not hold its CA either";
}

// Whether the chain's untrusted root is one the CA file makes trusted.
enum class Root { kUnknown, kFromCaFile };

// Revocation is not asked for, so its status says nothing.
constexpr DWORD kNotAsked = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

DWORD chain_errors(const CERT_CHAIN_CONTEXT* chain, Root root) {
  DWORD errors = chain->TrustStatus.dwErrorStatus & ~kNotAsked;
  if (root == Root::kFromCaFile) errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
  return errors;
}

// The chain's faults on its way to a root and in what its certificates may
// be used for, in the words and the order of the POSIX build's verifier,
// which finds these before it looks at the name.
std::string path_fault(const CERT_CHAIN_CONTEXT* chain, Root root,
                       const std::string& extra_ca_pem) {
  const DWORD errors = chain_errors(chain, root);
  const DWORD length = chain->cChain ? chain->rgpChain[0]->cElement : 0;
  if (errors & CERT_TRUST_IS_PARTIAL_CHAIN)
    return "unable to get local issuer certificate" + ca_hint(extra_ca_pem);
  if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT)
    return (length <= 1 ? "self-signed certificate"
                        : "self-signed certificate in certificate chain") +
           ca_hint(extra_ca_pem);
  if (errors & CERT_TRUST_IS_EXPLICIT_DISTRUST) return "certificate rejected";
  if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "unsuitable certificate purpose";
  if (errors & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) return "invalid CA certificate";
  if (errors & CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT) return "permitted subtree violation";
  if (errors & CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT) return "excluded subtree violation";
  if (errors & CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT) return "unhandled critical extension";
  return {};
}

// What is left after the name: revocation, then each certificate's
// signature and dates from the root down, as the POSIX build checks them;
// a status bit without words of its own is named by its number.
std::string validity_fault(const CERT_CHAIN_CONTEXT* chain, Root root) {
  const DWORD errors = chain_errors(chain, root);
  if (errors == 0) return {};
  if (errors & CERT_TRUST_IS_REVOKED) return "certificate revoked";
  const CERT_SIMPLE_CHAIN* simple = chain->cChain ? chain->rgpChain[0] : nullptr;
  for (DWORD i = simple ? simple->cElement : 0; i-- > 0;) {
    const CERT_CHAIN_ELEMENT* e = simple->rgpElement[i];
    const DWORD own = e->TrustStatus.dwErrorStatus;
    if (own & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
    if (own & CERT_TRUST_IS_NOT_TIME_VALID)
      return ::CertVerifyTimeValidity(nullptr, e->pCertContext->pCertInfo) < 0
                 ? "certificate is not yet valid"
                 : "certificate has expired";
  }
  if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
  char status[64];
  std::snprintf(status, sizeof status, "the chain fails the system's check (trust status 0x%08lx)",
                static_cast<unsigned long>(errors));
  return status;
}

// The SSL policy's verdict where the chain's own status has no words for
// it; the policy's codes have no text under every system.
std::string policy_text(DWORD code, const std::string& extra_ca_pem) {
  switch (code) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
      return "certificate not trusted" + ca_hint(extra_ca_pem);
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return "certificate has expired";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return "unsuitable certificate purpose";
    case static_cast<DWORD>(CERT_E_REVOKED):
      return "certificate revoked";
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
      return "certificate signature failure";
    default:
      return error_text(code);
  }
}

// SECURITY_FLAG_IGNORE_CERT_DATE_INVALID of wininet.h: the dates are
// judged from the chain's status after the name, as on POSIX.
constexpr DWORD kIgnoreDates = 0x00002000;

// The SSL policy, asked only about the name: everything it could say
// first about the chain has been asked of the chain's status already.
std::string name_fault(const CERT_CHAIN_CONTEXT* chain, const CERT_CONTEXT* server,
                       const std::string& host, Root root, const std::string& extra_ca_pem) {
  std::wstring name = text::utf16_of(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  const std::string address = address_bytes(host);
  ssl.fdwChecks = kIgnoreDates | (root == Root::kFromCaFile ? kIgnoreUnknownCa : 0) |
                  (address.empty() ? 0 : kIgnoreName);
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
    return "the policy check failed: " + error_text(::GetLastError());
  if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH) ||
      (status.dwError == 0 && !address.empty() && !names_address(server, address)))
    return "it is for " + names_of(server) + ", not for " + host;
  if (status.dwError != 0) return policy_text(status.dwError, extra_ca_pem);
  return {};
}

// The server's chain, built against the system's roots with the CA file's
// certificates beside them, then judged by its status and the SSL policy
// with the name it was asked by. A root from the CA file is as trusted as a
// root of the system, and only the lack of trust in it is forgiven.
}  // namespace

void check_certificate(const CERT_CONTEXT* server, const std::string& host,
                       const std::string& extra_ca_pem) {
  if (!server) refuse("the server showed none");
  HCERTSTORE extra = extra_ca_pem.empty() ? nullptr : store_of_pem(extra_ca_pem);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  // The server's intermediates come with it; the CA file's roots are added.
  HCERTSTORE both = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (both) {
    ::CertAddStoreToCollection(both, server->hCertStore, 0, 0);
    if (extra) ::CertAddStoreToCollection(both, extra, 0, 0);
  }
  const CERT_CHAIN_CONTEXT* chain = nullptr;
  const BOOL built = ::CertGetCertificateChain(
      nullptr, server, nullptr, both ? both : server->hCertStore, &para, 0, nullptr, &chain);
  std::string why;
  if (!built) {
    why = "no chain: " + error_text(::GetLastError());
  } else {
    const Root root = (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT) &&
                              root_is_in(chain, extra)
                          ? Root::kFromCaFile
                          : Root::kUnknown;
    why = path_fault(chain, root, extra_ca_pem);
    if (why.empty()) why = name_fault(chain, server, host, root, extra_ca_pem);
    if (why.empty()) why = validity_fault(chain, root);
    ::CertFreeCertificateChain(chain);
  }
  if (both) ::CertCloseStore(both, 0);
  if (extra) ::CertCloseStore(extra, 0);
  ::CertFreeCertificateContext(server);
  if (!why.empty()) refuse(why);
}

}  // namespace artpull::net
