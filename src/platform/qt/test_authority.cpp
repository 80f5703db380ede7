/*
 * Verifies a server's certificate chain with OpenSSL against a store filled from one PEM file, and
 * only for two loopback host names. Qt's certificates are re-encoded as DER and parsed into
 * OpenSSL objects, which the small deleters here free on every return path.
 */
#include "test_authority.hpp"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tarn::platform::qt {

namespace {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees the certificates along with the stack, so one that has been pushed must no longer be owned
// elsewhere.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// d2i_X509 advances the pointer it is given, hence the separate `bytes`; the result is null when
// the DER does not parse.
std::unique_ptr<X509, X509Free> to_x509(const QSslCertificate& certificate) {
  const QByteArray der = certificate.toDer();
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &bytes, der.size()));
}

}  // namespace

bool chain_ends_at_extra_authority(const QList<QSslCertificate>& chain, const std::string& ca_file, const QUrl& url) {
  const QString host = url.host();
  if (ca_file.empty() || chain.isEmpty() || (host != "127.0.0.1" && host != "localhost")) return false;
  const auto authorities = QSslCertificate::fromPath(QString::fromStdString(ca_file), QSsl::Pem);
  if (authorities.isEmpty()) return false;

  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  auto leaf = to_x509(chain.front());
  std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
  if (!store || !leaf || !intermediates) return false;
  // The store takes its own reference, so `x` still frees its own.
  for (const auto& authority : authorities)
    if (auto x = to_x509(authority)) X509_STORE_add_cert(store.get(), x.get());
  // Starts at 1 because the leaf is element 0. The stack owns a certificate only once the push
  // succeeds, so only then is it released here.
  for (qsizetype i = 1; i < chain.size(); ++i)
    if (auto x = to_x509(chain[i]); x && sk_X509_push(intermediates.get(), x.get()) > 0) (void)x.release();

  // Declared last and so destroyed first: the context borrows the store, the leaf and the stack.
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get()) != 1) return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  const std::string name = host.toStdString();
  // An address is matched against the certificate's IP entries, a name against its DNS names, so
  // each needs its own call.
  if (name == "127.0.0.1" ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1
                          : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1)
    return false;
  return X509_verify_cert(ctx.get()) == 1;
}

}  // namespace tarn::platform::qt
