#pragma once

#include <string>

namespace testsupport {

// A throwaway certificate authority and a server certificate it signed, valid for a few days
// for DNS:localhost, IP:127.0.0.1 and IP:::1, in PEM files of a fresh temporary directory
// that is removed with them.
class TestCertificates {
 public:
  TestCertificates(TestCertificates&& other) noexcept;
  TestCertificates& operator=(TestCertificates&&) = delete;
  TestCertificates(const TestCertificates&) = delete;
  ~TestCertificates();

  const std::string& caCert() const { return caCert_; }
  const std::string& serverCert() const { return serverCert_; }
  const std::string& serverKey() const { return serverKey_; }

 private:
  friend TestCertificates makeTestCertificates();
  TestCertificates() = default;

  std::string dir_;
  std::string caCert_;
  std::string serverCert_;
  std::string serverKey_;
};

// Runs the openssl command-line tool to make the certificates; throws std::runtime_error with
// its output when it fails.
TestCertificates makeTestCertificates();

}  // namespace testsupport
