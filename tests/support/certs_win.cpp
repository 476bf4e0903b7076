#include <nlohmann/json.hpp>

#include "support/certs.h"
#include "support/launcher_win.h"

namespace testsupport {

// The files are made on the Linux side by the sandbox launcher; their absolute Linux paths
// name the same files under Wine, whose current drive maps the Linux root. dir_ holds the
// launcher's ID for them.
TestCertificates makeTestCertificates() {
  nlohmann::json made = callLauncher("POST", "/certificates");
  TestCertificates certs;
  certs.dir_ = std::to_string(made.at("id").get<long>());
  certs.caCert_ = made.at("ca_cert").get<std::string>();
  certs.serverCert_ = made.at("server_cert").get<std::string>();
  certs.serverKey_ = made.at("server_key").get<std::string>();
  return certs;
}

TestCertificates::TestCertificates(TestCertificates&& other) noexcept
    : dir_(std::move(other.dir_)),
      caCert_(std::move(other.caCert_)),
      serverCert_(std::move(other.serverCert_)),
      serverKey_(std::move(other.serverKey_)) {
  other.dir_.clear();
}

TestCertificates::~TestCertificates() {
  if (dir_.empty()) return;
  try {
    callLauncher("DELETE", "/certificates/" + dir_);
  } catch (const std::exception&) {
    // The launcher removes what is left when it ends.
  }
}

}  // namespace testsupport
