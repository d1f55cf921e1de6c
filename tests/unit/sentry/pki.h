// Throwaway certificate authorities and server certificates, made when the tests run, for the
// https tests of the Sentry client.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace kap::testing {

// Overload resolution picks the matching free function, so one deleter serves the three smart
// pointers below.
struct OpenSslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using CertPtr = std::unique_ptr<X509, OpenSslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree>;

// Move-only, since both members are unique_ptrs. An issuer needs both halves: makeIdentity reads
// the name and key identifier from its `cert` and signs with its `key`.
struct Identity {
  KeyPtr key;
  CertPtr cert;
};

inline void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  // The context tells the value parser which certificates to read: "hash" works on the subject's
  // public key, "keyid:always" on the issuer's key identifier.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad certificate extension " + value);
  // X509_add_ext appends a copy (-1 means at the end), so `ext` is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed authority when `issuer` is null; otherwise a server certificate for the subject
// alternative names `san` (e.g. "IP:127.0.0.1,DNS:localhost") issued by `issuer`.
inline Identity makeIdentity(const std::string& commonName, const Identity* issuer,
                             const std::string& san = "") {
  // Shared by all identities in the process and raised before use, so the first certificate gets
  // 1001 and no two from one issuer share a serial.
  static long serial = 1000;
  Identity id;
  id.key.reset(EVP_EC_gen("P-256"));
  id.cert.reset(X509_new());
  if (!id.key || !id.cert) throw std::runtime_error("cannot make a key");
  X509* x = id.cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  // Must come before the extensions, because the subject key identifier is a hash of this key.
  X509_set_pubkey(x, id.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* issuerCert = issuer != nullptr ? issuer->cert.get() : x;
  // An authority is its own issuer, so its subject name has to be filled in before it is copied
  // here.
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  addExtension(x, issuerCert, NID_subject_key_identifier, "hash");
  // For an authority this reads the identifier that the line above has just added to the same
  // certificate, so the two cannot be swapped.
  addExtension(x, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (issuer == nullptr) {
    addExtension(x, x, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(x, issuerCert, NID_basic_constraints, "CA:FALSE");
    addExtension(x, issuerCert, NID_key_usage, "critical,digitalSignature");
    addExtension(x, issuerCert, NID_ext_key_usage, "serverAuth");
    addExtension(x, issuerCert, NID_subject_alt_name, san);
  }
  EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : id.key.get();
  // The signature covers everything set above, so signing comes last.
  if (X509_sign(x, signer, EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
  return id;
}

// The context takes its own references to the certificate and key, so `id` may go away before it
// does.
inline SslCtxPtr serverContext(const Identity& id) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), id.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), id.key.get()) != 1) {
    throw std::runtime_error("cannot set up the server's TLS");
  }
  return ctx;
}

// Only the certificate is written, not the key, which is enough for a client that has to trust it.
inline void writePem(const Identity& id, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  int ok = PEM_write_X509(f, id.cert.get());
  std::fclose(f);
  if (ok != 1) throw std::runtime_error("cannot write " + path);
}

}  // namespace kap::testing
