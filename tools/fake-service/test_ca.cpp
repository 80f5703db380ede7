/*
 * Keeps a throwaway certificate authority and a server certificate signed by it in one folder, for
 * TLS on the local machine. A set that is still valid is reused; otherwise both keys and both
 * certificates are made anew, written under temporary names and then renamed into place. The
 * authority's private key stays in memory and is never written, so a server certificate can't be
 * renewed alone: the whole set changes, and clients must load the new ca.pem.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <system_error>

#include "tarn/fake/fake_service.hpp"

namespace tarn::fake {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey new_key() { return Pkey(EVP_EC_gen("P-256")); }

// Returns false when OpenSSL can't build the extension from `value`. The context gives it the
// issuer and the subject, from which the key identifiers are derived. X509_add_ext stores a copy,
// so `ext` is freed here either way.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null `issuer` makes the certificate self-signed: it names itself as issuer and is signed with
// its own `key`. The public key must be set before the extensions, because the subject key
// identifier is a hash of it. Returns null if an extension or the signature fails.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  Cert cert(X509_new());
  // The field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates small clock differences; the end is 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tarn test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    ok &= add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok &= add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok &= add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok &= add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok &= add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    ok &= add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the address they connect to against these entries, and an IP address needs an
    // IP entry rather than a DNS one.
    ok &= add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Copied from the issuer's subject key identifier, so the authority must be complete before it
    // signs a server certificate.
    ok &= add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Created with `mode` (the private key is for its owner only).
bool write_file(const std::filesystem::path& path, auto&& writer, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The mode given to open is reduced by the umask and ignored for a file that already exists, so
  // it is set again before any content is written.
  if (::fchmod(fd, mode) != 0) {
    ::close(fd);
    return false;
  }
  FILE* out = ::fdopen(fd, "wb");
  // On success the stream owns `fd` and fclose closes it; on failure the descriptor must still be
  // closed here.
  if (!out) {
    ::close(fd);
    return false;
  }
  bool ok = writer(out);
  // fclose is evaluated first so that the file is closed even when the writer failed; its result
  // also reveals errors in flushing buffered data.
  return std::fclose(out) == 0 && ok;
}

Cert read_cert(const std::filesystem::path& path) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return nullptr;
  Cert cert(PEM_read_X509(in, nullptr, nullptr, nullptr));
  std::fclose(in);
  return cert;
}

bool still_valid(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir / "server.key", ec)) return false;
  Cert ca = read_cert(dir / "ca.pem"), server = read_cert(dir / "server.pem");
  if (!ca || !server) return false;
  std::time_t tomorrow = std::time(nullptr) + 24 * 3600;
  // X509_cmp_time returns 0 on error, so `> 0` also turns down an unreadable date. With a 30-day
  // life, a set is reused for about 29 days.
  return X509_cmp_time(X509_get0_notAfter(server.get()), &tomorrow) > 0 &&
         X509_cmp_time(X509_get0_notAfter(ca.get()), &tomorrow) > 0;
}

}  // namespace

Status ensure_test_certificates(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("could not create " + dir.string() + ": " + ec.message());
  if (still_valid(dir)) return ok();

  Pkey ca_key = new_key(), server_key = new_key();
  if (!ca_key || !server_key) return fail("could not make a key");
  // The serials differ by one because both certificates carry the same issuer name, and an
  // issuer's serials must be unique.
  Cert ca = make_cert(ca_key.get(), "Tarn test authority", nullptr, nullptr, static_cast<long>(std::time(nullptr)), true);
  if (!ca) return fail("could not make the test authority");
  Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), static_cast<long>(std::time(nullptr)) + 1, false);
  if (!server) return fail("could not make the server certificate");

  // Nothing under the final names is touched until all three files are written, so a failed write
  // leaves the previous set as it was.
  bool ok_files =
      write_file(dir / "server.key.tmp",
                 [&](FILE* f) { return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; },
                 0600) &&
      write_file(dir / "server.pem.tmp", [&](FILE* f) { return PEM_write_X509(f, server.get()) == 1; }) &&
      write_file(dir / "ca.pem.tmp", [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
  if (!ok_files) return fail("could not write the test certificates into " + dir.string());
  for (const char* name : {"server.key", "server.pem", "ca.pem"}) {
    std::filesystem::rename(dir / (std::string(name) + ".tmp"), dir / name, ec);
    if (ec) return fail("could not write the test certificates into " + dir.string());
  }
  return ok();
}

}  // namespace tarn::fake
