// OpenSSL reached through dlopen: the programs do not name libssl among
// their libraries, so a call that makes no TLS connection of its own (one
// that joins a keeper, most of all) neither loads nor sets up any of it. The
// first call into it loads the system's shared library, so its security
// updates still reach every connection. Each function the connection code
// uses is defined here under its own name and passes the call on.
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#include "artpull/fault.h"

// Every function, with its parameters and the call's arguments.
#define ARTPULL_TLS_FUNCTIONS(X)                                                                  \
  X(const unsigned char*, ASN1_STRING_get0_data, (const ASN1_STRING* x), (x))                     \
  X(int, ASN1_STRING_length, (const ASN1_STRING* x), (x))                                         \
  X(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))              \
  X(const BIO_METHOD*, BIO_f_buffer, (void), ())                                                  \
  X(int, BIO_free, (BIO * a), (a))                                                                \
  X(BIO*, BIO_new, (const BIO_METHOD* type), (type))                                              \
  X(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))                                \
  X(BIO*, BIO_new_socket, (int sock, int close_flag), (sock, close_flag))                         \
  X(BIO*, BIO_next, (BIO * b), (b))                                                               \
  X(uint64_t, BIO_number_read, (BIO * b), (b))                                                    \
  X(BIO*, BIO_push, (BIO * b, BIO * append), (b, append))                                         \
  X(const BIO_METHOD*, BIO_s_mem, (void), ())                                                     \
  X(void, ERR_clear_error, (void), ())                                                            \
  X(void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))            \
  X(unsigned long, ERR_get_error, (void), ())                                                     \
  X(void, GENERAL_NAMES_free, (GENERAL_NAMES * a), (a))                                           \
  X(int, OPENSSL_sk_num, (const OPENSSL_STACK* st), (st))                                         \
  X(void*, OPENSSL_sk_value, (const OPENSSL_STACK* st, int i), (st, i))                           \
  X(X509*, PEM_read_bio_X509, (BIO * b, X509 * *x, pem_password_cb * cb, void* u), (b, x, cb, u)) \
  X(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))  \
  X(void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))                                                   \
  X(X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* ctx), (ctx))                             \
  X(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))                                      \
  X(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))                       \
  X(void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb cb), (ctx, mode, cb))       \
  X(int, SSL_connect, (SSL * s), (s))                                                             \
  X(long, SSL_ctrl, (SSL * s, int cmd, long larg, void* parg), (s, cmd, larg, parg))              \
  X(void, SSL_free, (SSL * s), (s))                                                               \
  X(X509_VERIFY_PARAM*, SSL_get0_param, (SSL * s), (s))                                           \
  X(X509*, SSL_get1_peer_certificate, (const SSL* s), (s))                                        \
  X(int, SSL_get_error, (const SSL* s, int ret), (s, ret))                                        \
  X(void*, SSL_get_ex_data, (const SSL* s, int idx), (s, idx))                                    \
  X(int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())                                          \
  X(BIO*, SSL_get_rbio, (const SSL* s), (s))                                                      \
  X(long, SSL_get_verify_result, (const SSL* s), (s))                                             \
  X(const char*, SSL_get_version, (const SSL* s), (s))                                            \
  X(int, SSL_has_pending, (const SSL* s), (s))                                                    \
  X(SSL*, SSL_new, (SSL_CTX * ctx), (ctx))                                                        \
  X(int, SSL_pending, (const SSL* s), (s))                                                        \
  X(int, SSL_read_ex, (SSL * s, void* buf, size_t num, size_t* got), (s, buf, num, got))          \
  X(int, SSL_set_ex_data, (SSL * s, int idx, void* data), (s, idx, data))                         \
  X(void, SSL_set_bio, (SSL * s, BIO * rbio, BIO * wbio), (s, rbio, wbio))                        \
  X(int, SSL_write_ex, (SSL * s, const void* buf, size_t num, size_t* done), (s, buf, num, done)) \
  X(const SSL_METHOD*, TLS_client_method, (void), ())                                             \
  X(int, X509_LOOKUP_ctrl, (X509_LOOKUP * ctx, int cmd, const char* argc, long argl, char** ret), \
    (ctx, cmd, argc, argl, ret))                                                                  \
  X(void*, X509_LOOKUP_get_method_data, (const X509_LOOKUP* ctx), (ctx))                          \
  X(X509_STORE*, X509_LOOKUP_get_store, (const X509_LOOKUP* ctx), (ctx))                          \
  X(X509_LOOKUP_METHOD*, X509_LOOKUP_hash_dir, (void), ())                                        \
  X(X509_LOOKUP_METHOD*, X509_LOOKUP_meth_new, (const char* name), (name))                        \
  X(int, X509_LOOKUP_meth_set_get_by_subject,                                                     \
    (X509_LOOKUP_METHOD * method, X509_LOOKUP_get_by_subject_fn fn), (method, fn))                \
  X(int, X509_LOOKUP_set_method_data, (X509_LOOKUP * ctx, void* data), (ctx, data))               \
  X(ASN1_STRING*, X509_NAME_ENTRY_get_data, (const X509_NAME_ENTRY* e), (e))                      \
  X(X509_NAME_ENTRY*, X509_NAME_get_entry, (const X509_NAME* name, int loc), (name, loc))         \
  X(int, X509_NAME_get_index_by_NID, (const X509_NAME* name, int nid, int lastpos),               \
    (name, nid, lastpos))                                                                         \
  X(int, X509_NAME_print_ex, (BIO * out, const X509_NAME* nm, int indent, unsigned long flags),   \
    (out, nm, indent, flags))                                                                     \
  X(X509*, X509_OBJECT_get0_X509, (const X509_OBJECT* a), (a))                                    \
  X(X509_OBJECT*, X509_OBJECT_retrieve_by_subject,                                                \
    (STACK_OF(X509_OBJECT) * h, X509_LOOKUP_TYPE type, const X509_NAME* name), (h, type, name))   \
  X(int, X509_OBJECT_set1_X509, (X509_OBJECT * a, X509 * obj), (a, obj))                          \
  X(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx))                   \
  X(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx))                      \
  X(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx))          \
  X(int, X509_STORE_add_cert, (X509_STORE * store, X509 * x), (store, x))                         \
  X(X509_LOOKUP*, X509_STORE_add_lookup, (X509_STORE * v, X509_LOOKUP_METHOD * m), (v, m))        \
  X(STACK_OF(X509_OBJECT)*, X509_STORE_get0_objects, (const X509_STORE* v), (v))                  \
  X(int, X509_STORE_lock, (X509_STORE * ctx), (ctx))                                              \
  X(int, X509_STORE_unlock, (X509_STORE * ctx), (ctx))                                            \
  X(int, X509_VERIFY_PARAM_set1_host, (X509_VERIFY_PARAM * p, const char* name, size_t len),      \
    (p, name, len))                                                                               \
  X(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * p, const char* ip), (p, ip))         \
  X(void, X509_free, (X509 * x), (x))                                                             \
  X(const char*, X509_get_default_cert_file, (void), ())                                          \
  X(const char*, X509_get_default_cert_file_env, (void), ())                                      \
  X(void*, X509_get_ext_d2i, (const X509* x, int nid, int* crit, int* idx), (x, nid, crit, idx))  \
  X(X509_NAME*, X509_get_subject_name, (const X509* x), (x))                                      \
  X(int, X509_load_cert_crl_file, (X509_LOOKUP * ctx, const char* file, int type),                \
    (ctx, file, type))                                                                            \
  X(const char*, X509_verify_cert_error_string, (long n), (n))

namespace artpull::tls_library {
namespace {

// The # operator turns its operand into text without expanding it first, so this macro alone would
// give the name of a macro rather than its value.
#define ARTPULL_TEXT(x) #x
// The extra step lets the argument expand before it becomes text. If OPENSSL_SHLIB_VERSION is 3,
// ARTPULL_TEXT_OF yields "3" and the name below becomes "libssl.so.3"; ARTPULL_TEXT used directly
// would yield "libssl.so.OPENSSL_SHLIB_VERSION", which dlopen would look for in vain.
#define ARTPULL_TEXT_OF(x) ARTPULL_TEXT(x)
// The shared library of the version the programs were built against.
constexpr char kLibrary[] = "libssl.so." ARTPULL_TEXT_OF(OPENSSL_SHLIB_VERSION);

// One pointer for each row of the table above, under the OpenSSL function's own name. load() fills
// them all or does not return a table, so the forwarding functions at the end call through them
// without a null check.
struct Functions {
// The type comes from the header's declaration, not from the row, so a slot cannot drift from the
// real signature. The leading :: is needed: the member has the same name as the function, and an
// unqualified use would change its meaning inside the struct, which compilers may reject.
#define ARTPULL_TLS_SLOT(ret, name, params, args) decltype(&::name) name = nullptr;
  // The same table is expanded three times: here for the slots, in load() for the lookups and at
  // the end for the definitions. A new row therefore gets all three at once, and none can be
  // forgotten.
  ARTPULL_TLS_FUNCTIONS(ARTPULL_TLS_SLOT)
};

// Has to run right after the dl call that failed: dlerror gives the text of the latest failure and
// clears it, so a second call, or another dl call in between, would lose the reason. With nothing
// to report it returns null, which must not reach std::string, hence the fallback words.
std::string load_error() {
  const char* why = ::dlerror();
  return why ? why : "unknown error";
}

// libssl, and libcrypto with it; kept until the process ends. A library
// that lacks one of the functions is not the one the programs were built
// for, and is refused before any of them is called.
Functions load() {
  // RTLD_NOW resolves the library's own undefined functions here, so a broken installation shows
  // up in this call and not in the middle of a connection. RTLD_LOCAL keeps its symbols out of the
  // lookups of libraries loaded later. The handle is not passed to dlclose, since the pointers
  // gathered below lead into the library's code and would dangle once it was unloaded.
  void* ssl = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  // What follows counts on fault() not coming back: the lookups need a real handle.
  if (!ssl) fault("TLS set-up failed: cannot load " + std::string(kLibrary) + ": " + load_error());
  // Filled as a local and handed out only when complete, so no caller sees a table with some slots
  // still null.
  Functions f;
// For the row SSL_new this looks up "SSL_new" and casts the result to SSL* (*)(SSL_CTX*). A lookup
// through the handle also searches the libraries that libssl depends on, which is how libcrypto's
// functions, such as X509_free, are found without a handle of their own. A row must name a
// function the library really exports, not a header macro: SSL_set_tlsext_host_name, for example,
// expands to SSL_ctrl, so SSL_ctrl is the one to list.
#define ARTPULL_TLS_FIND(ret, name, params, args)                    \
  f.name = reinterpret_cast<decltype(&::name)>(::dlsym(ssl, #name)); \
  if (!f.name)                                                       \
    fault("TLS set-up failed: " + std::string(kLibrary) + " has no " #name ": " + load_error());
  // The rows are tried in the table's order and the first missing name ends the loading, so the
  // message names that one only.
  ARTPULL_TLS_FUNCTIONS(ARTPULL_TLS_FIND)
  return f;
}

// Loaded at the first call, which a connection's TLS set-up makes from the
// connection code itself, so a failure there is that call's Fault; every
// later call, from OpenSSL's own callbacks too, finds it loaded.
const Functions& functions() {
  // The language runs this initializer once, even when several threads arrive together: the others
  // wait for it. If load() leaves by an exception, the static stays unset and the next call tries
  // again. load() must not call a function of the table, because that would enter this
  // initialization a second time while it is still running, which is undefined behaviour.
  static const Functions f = load();
  // The table holds plain pointers and has no destructor to run, so it can still be read by
  // destructors of other static objects while the process exits.
  return f;
}

}  // namespace
}  // namespace artpull::tls_library

// C linkage, as the headers declare them: a parameter list that differs
// from OpenSSL's does not compile.
extern "C" {
// The row SSL_new becomes SSL* SSL_new(SSL_CTX* ctx) { return functions().SSL_new(ctx); }, with
// the namespace written out. Parameters and arguments bring their own parentheses, which also keep
// their commas from splitting the macro's arguments. The name after the dot is the slot, so the
// function does not call itself. Rows that return void work too, as C++ lets a void function
// return a void expression. A function with variable arguments does not fit this form, since "..."
// cannot be passed on.
#define ARTPULL_TLS_FORWARD(ret, name, params, args)    \
  ret name params {                                     \
    return artpull::tls_library::functions().name args; \
  }
// With libssl not linked, these definitions are what the linker finds for the connection code's
// calls. Code that starts to use another OpenSSL function needs a row in the table, or the link
// fails with an undefined symbol.
ARTPULL_TLS_FUNCTIONS(ARTPULL_TLS_FORWARD)
}
