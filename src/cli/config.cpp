#include "cli/config.h"

#include <yaml-cpp/yaml.h>

#include <set>

#include "base/paths.h"

namespace cli {
namespace {

// The whole file, or nothing when it cannot be read or is too large.
std::optional<std::string> readSmallFile(platform::Files& files, const std::string& path) {
  base::Result<std::unique_ptr<platform::File>> file = files.openRead(path);
  if (!file) return std::nullopt;
  base::Result<platform::FileInfo> info = (*file)->stat();
  if (!info || !info->regular) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    base::Result<std::size_t> n = (*file)->read(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    text.append(buf, *n);
    if (text.size() > kMaxConfigFileBytes) return std::nullopt;
  }
  return text;
}

}  // namespace

void applyConfigFile(std::string_view yaml, base::Config& config) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const std::exception&) {
    return;
  }
  if (!root.IsMap()) return;
  std::optional<std::string> key;
  std::optional<std::string> url;
  std::set<std::string> seen;
  try {
    for (const auto& pair : root) {
      const YAML::Node& name = pair.first;
      if (!name.IsScalar()) continue;
      if (!seen.insert(name.Scalar()).second) return;  // a repeated key voids the file
      const YAML::Node& value = pair.second;
      if (!value.IsScalar()) continue;  // null, list or mapping: the field stays
      if (name.Scalar() == "api_key") key = value.Scalar();
      if (name.Scalar() == "base_url") url = value.Scalar();
    }
  } catch (const std::exception&) {
    return;
  }
  if (key) config.APIKey = *key;
  if (url) config.BaseURL = *url;
}

base::Config loadConfig(platform::Platform& os, const std::string& keyFlag,
                        const std::string& urlFlag) {
  base::Config config;
  std::optional<std::string> home = os.env.get(base::homeVariable());
  if (home && !home->empty()) {
    if (std::optional<std::string> text =
            readSmallFile(os.files, base::joinPath(*home, kConfigFileName))) {
      applyConfigFile(*text, config);
    }
  }
  if (std::optional<std::string> v = os.env.get("TAGMEND_API_KEY"); v && !v->empty()) {
    config.APIKey = *v;
  }
  if (std::optional<std::string> v = os.env.get("TAGMEND_API_URL"); v && !v->empty()) {
    config.BaseURL = *v;
  }
  if (!keyFlag.empty()) config.APIKey = keyFlag;
  if (!urlFlag.empty()) config.BaseURL = urlFlag;
  while (!config.BaseURL.empty() && config.BaseURL.back() == '/') config.BaseURL.pop_back();
  return config;
}

}  // namespace cli
