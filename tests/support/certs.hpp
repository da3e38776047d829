// Keys and certificates made on the fly for TLS tests.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace lunvar::test {

class TestKey {
 public:
  static TestKey Generate();  // a fresh P-256 key
  std::string PrivatePEM() const;  // PKCS #8
  EVP_PKEY* get() const { return key_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

struct CertOptions {
  std::string subject = "lunvar-test";
  std::string issuer;            // empty: same as subject
  long notBeforeDays = -1;       // relative to now
  long notAfterDays = 365;
  bool ca = false;
  std::string dnsName;           // subjectAltName DNS entry, when not empty
};

// A PEM certificate for `subjectKey`, signed by `issuerKey`.
std::string MakeCert(const TestKey& subjectKey, const TestKey& issuerKey, const CertOptions& options);

}  // namespace lunvar::test
