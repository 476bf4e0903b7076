#include "options.h"

#include <charconv>

namespace sandbox {

namespace {

bool readInteger(const std::string& text, int64_t low, int64_t high, int64_t& out) {
  int64_t value = 0;
  // from_chars skips no spaces and takes no plus sign, and `end` must reach the end of the text,
  // so " 80", "+80" and "80x" all fail. `out` is left untouched on failure.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return false;
  }
  out = value;
  return true;
}

}  // namespace

const char* usageText() {
  return "usage: tagmend-sandbox [--host ADDR] [--port N] [--cert FILE --key FILE]\n"
         "                       [--api-key KEY] [--job-ms N] [--annual-credits N] [--max-pages "
         "N]\n"
         "                       [--base-path P]\n"
         "                       [--keep-alive-s N] [--workers N] [--read-timeout-s N]\n"
         "                       [--write-timeout-s N]\n"
         "\n"
         "  --host ADDR       address to listen on (default 127.0.0.1; ::1 and localhost work)\n"
         "  --port N          port to listen on (default 0: a free one)\n"
         "  --cert FILE       PEM certificate chain; with --key, serve HTTPS\n"
         "  --key FILE        PEM private key of the certificate\n"
         "  --api-key KEY     the bearer key accepted (default sandbox-demo-key)\n"
         "  --job-ms N        milliseconds a job stays in progress (default 1500)\n"
         "  --annual-credits N  annual document credits at start (default 100)\n"
         "  --max-pages N     pages a standard document may have (default 25)\n"
         "  --base-path P     path of the service API (default /api/v1)\n"
         "  --keep-alive-s N  seconds an idle connection stays open (default 5; 0: closed\n"
         "                    after about 10 ms)\n"
         "  --workers N       connections served at once (default 64)\n"
         "  --read-timeout-s N   seconds a request's reading waits for the client (default 300)\n"
         "  --write-timeout-s N  seconds a reply's writing waits for the client (default 300)\n"
         "\n"
         "Prints the address it serves on as one line, then serves until SIGTERM or SIGINT.\n";
}

std::optional<Options> parseOptions(const std::vector<std::string>& args, bool& help,
                                    std::string& error) {
  Options options;
  help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> value;
    if (size_t eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    }
    if (flag == "--help" || flag == "-h") {
      help = true;
      return options;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        error = "flag needs a value: " + flag;
        return std::nullopt;
      }
      value = args[++i];
    }
    int64_t number = 0;
    if (flag == "--host") {
      options.host = *value;
    } else if (flag == "--port") {
      if (!readInteger(*value, 0, 65535, number)) {
        error = "invalid --port: " + *value;
        return std::nullopt;
      }
      options.port = static_cast<int>(number);
    } else if (flag == "--cert") {
      options.certFile = *value;
    } else if (flag == "--key") {
      options.keyFile = *value;
    } else if (flag == "--api-key") {
      options.apiKey = *value;
    } else if (flag == "--job-ms") {
      if (!readInteger(*value, 0, int64_t{1} << 40, number)) {
        error = "invalid --job-ms: " + *value;
        return std::nullopt;
      }
      options.jobMs = number;
    } else if (flag == "--annual-credits") {
      if (!readInteger(*value, 0, int64_t{1} << 40, number)) {
        error = "invalid --annual-credits: " + *value;
        return std::nullopt;
      }
      options.annualCredits = number;
    } else if (flag == "--max-pages") {
      if (!readInteger(*value, 1, 1000000, number)) {
        error = "invalid --max-pages: " + *value;
        return std::nullopt;
      }
      options.maxPages = number;
    } else if (flag == "--keep-alive-s") {
      if (!readInteger(*value, 0, 3600, number)) {
        error = "invalid --keep-alive-s: " + *value;
        return std::nullopt;
      }
      options.keepAliveS = number;
    } else if (flag == "--workers") {
      if (!readInteger(*value, 1, 1024, number)) {
        error = "invalid --workers: " + *value;
        return std::nullopt;
      }
      options.workers = number;
    } else if (flag == "--read-timeout-s" || flag == "--write-timeout-s") {
      if (!readInteger(*value, 1, 3600, number)) {
        error = "invalid " + flag + ": " + *value;
        return std::nullopt;
      }
      (flag == "--read-timeout-s" ? options.readTimeoutS : options.writeTimeoutS) = number;
    } else if (flag == "--base-path") {
      std::string path = *value;
      while (!path.empty() && path.back() == '/') path.pop_back();
      if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
      options.basePath = path;
    } else {
      error = "unknown flag: " + flag;
      return std::nullopt;
    }
  }
  if (options.host.empty()) {
    error = "--host must not be empty";
    return std::nullopt;
  }
  if (options.certFile.empty() != options.keyFile.empty()) {
    error = "--cert and --key go together";
    return std::nullopt;
  }
  if (options.apiKey.empty()) {
    error = "--api-key must not be empty";
    return std::nullopt;
  }
  return options;
}

}  // namespace sandbox
