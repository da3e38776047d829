/*
 * Builds P-256 keys and X.509 certificates in memory with OpenSSL and returns them as PEM text.
 * MakeCert fills in a certificate field by field, adds its extensions through AddExtension and
 * signs last, since the signature covers everything set before it.
 */
#include "support/certs.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace lunvar::test {

TestKey TestKey::Generate() {
  TestKey k;
  k.key_.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!k.key_) throw std::runtime_error("key generation failed");
  return k;
}

std::string TestKey::PrivatePEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO, so it is copied before BIO_free.
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

namespace {
void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext appends a copy (-1 means at the end), so this one is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}
}  // namespace

std::string MakeCert(const TestKey& subjectKey, const TestKey& issuerKey, const CertOptions& o) {
  // Shared by the whole process, so two certificates from one issuer name differ in serial.
  static long serial = 1;
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Days become seconds from now: -1 gives -86400, so validity began yesterday.
  X509_gmtime_adj(X509_getm_notBefore(cert), o.notBeforeDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert), o.notAfterDays * 86400L);
  X509_set_pubkey(cert, subjectKey.get());
  auto name = [](const std::string& cn) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return n;
  };
  X509_NAME* subject = name(o.subject);
  X509_NAME* issuer = name(o.issuer.empty() ? o.subject : o.issuer);
  X509_set_subject_name(cert, subject);
  X509_set_issuer_name(cert, issuer);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  AddExtension(cert, NID_basic_constraints, o.ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (!o.dnsName.empty()) AddExtension(cert, NID_subject_alt_name, ("DNS:" + o.dnsName).c_str());
  X509_sign(cert, issuerKey.get(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  X509_free(cert);
  return out;
}

}  // namespace lunvar::test
