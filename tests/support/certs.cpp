/*
 * Runs the openssl command-line tool three times to build a test CA, a server key with its signing
 * request, and the server certificate signed by that CA. Each run goes through one helper, which
 * starts the tool inside a fresh temporary directory, appends its output to a shared log and
 * throws when the tool fails. The result object takes over the directory before the first run, so
 * an exception on the way removes the directory just as the object's normal end does.
 */
#include "support/certs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

// Runs openssl with the arguments in `dir`, its output going to `log`.
void runOpenSSL(const std::string& dir, std::vector<std::string> args, const std::string& log) {
  // From here args[0] is the program name, so args[1] in the error text below is the subcommand,
  // such as "req".
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in order, so descriptor 1 has to be open on the log before
  // it is copied to 2. Reading from /dev/null gives openssl an immediate end of input instead of
  // the test's own input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot run openssl");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The log has to be read before the throw, because unwinding destroys the caller's
    // certificates object and with it the directory holding the log. As runs append to it, the
    // text also includes the output of earlier runs.
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    throw std::runtime_error("openssl " + args[1] + " failed: " + text.str());
  }
}

}  // namespace

TestCertificates::TestCertificates(TestCertificates&& other) noexcept
    : dir_(std::move(other.dir_)),
      caCert_(std::move(other.caCert_)),
      serverCert_(std::move(other.serverCert_)),
      serverKey_(std::move(other.serverKey_)) {
  // A moved-from string has no guaranteed value, and the destructor would remove whatever
  // directory it still named.
  other.dir_.clear();
}

TestCertificates::~TestCertificates() {
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

TestCertificates makeTestCertificates() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tagmend-certs-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
  TestCertificates certs;
  certs.dir_ = pattern;
  const std::string log = pattern + "/openssl.log";
  {
    std::ofstream ext(pattern + "/server.ext");
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
        << "basicConstraints=critical,CA:FALSE\n"
        << "keyUsage=critical,digitalSignature,keyEncipherment\n"
        << "extendedKeyUsage=serverAuth\n"
        << "subjectKeyIdentifier=hash\n"
        << "authorityKeyIdentifier=keyid\n";
  }
  const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req",     "-x509",
                                 "-days",   "3",
                                 "-subj",   "/CN=tagmend test CA",
                                 "-keyout", "ca.key",
                                 "-out",    "ca.pem",
                                 "-addext", "basicConstraints=critical,CA:TRUE",
                                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"};
  // Index 2 puts the key options after "req -x509"; the request below has no "-x509", so there
  // they go in at index 1.
  ca.insert(ca.begin() + 2, ecKey.begin(), ecKey.end());
  runOpenSSL(pattern, ca, log);
  std::vector<std::string> request = {"req",        "-subj", "/CN=localhost", "-keyout",
                                      "server.key", "-out",  "server.csr"};
  request.insert(request.begin() + 1, ecKey.begin(), ecKey.end());
  runOpenSSL(pattern, request, log);
  // Signing comes last because it reads ca.pem and ca.key from the first run and server.csr from
  // the second. The relative names resolve in the directory the helper switches to.
  runOpenSSL(pattern,
             {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
              "-CAcreateserial", "-days", "3", "-extfile", "server.ext", "-out", "server.pem"},
             log);
  certs.caCert_ = pattern + "/ca.pem";
  certs.serverCert_ = pattern + "/server.pem";
  certs.serverKey_ = pattern + "/server.key";
  return certs;
}

}  // namespace testsupport
