#include "cli/config.h"

#include <yaml.h>

#include <set>

#include "platform/env.h"
#include "platform/files.h"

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

namespace {

// A document loaded by libyaml, freed with its parser.
class YAMLDocument {
 public:
  explicit YAMLDocument(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) return;
    parserReady_ = true;
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    // Only the first document is read; what follows it is never parsed.
    loaded_ = yaml_parser_load(&parser_, &document_) != 0;
  }
  ~YAMLDocument() {
    if (loaded_) yaml_document_delete(&document_);
    if (parserReady_) yaml_parser_delete(&parser_);
  }
  YAMLDocument(const YAMLDocument&) = delete;
  YAMLDocument& operator=(const YAMLDocument&) = delete;

  // The root node, or nullptr for a file that is not valid YAML or holds no document.
  yaml_node_t* root() { return loaded_ ? yaml_document_get_root_node(&document_) : nullptr; }
  yaml_node_t* node(int index) { return yaml_document_get_node(&document_, index); }

 private:
  yaml_parser_t parser_{};
  yaml_document_t document_{};
  bool parserReady_ = false;
  bool loaded_ = false;
};

std::string scalarText(const yaml_node_t& node) {
  return std::string(reinterpret_cast<const char*>(node.data.scalar.value),
                     node.data.scalar.length);
}

// Whether a scalar stands for null: nothing at all, or an unquoted ~ or null in any of its
// spellings, or the null tag.
bool isNull(const yaml_node_t& node) {
  const char* tag = reinterpret_cast<const char*>(node.tag);
  if (tag != nullptr && std::string_view(tag) == YAML_NULL_TAG) return true;
  if (node.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
  std::string text = scalarText(node);
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Whether the first document nests collections deeper than kMaxYAMLDepth. It reads events
// only up to that depth: libyaml's scanner slows down worse than quadratically with nesting,
// so a deep file is refused before it is loaded.
bool nestsTooDeep(std::string_view text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return true;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  int depth = 0;
  bool tooDeep = false;
  for (bool more = true; more && !tooDeep;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) break;  // the loader reports the error itself
    switch (event.type) {
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        tooDeep = ++depth > kMaxYAMLDepth;
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth;
        break;
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        more = false;
        break;
      default:
        break;
    }
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  return tooDeep;
}

}  // namespace

void applyConfigFile(std::string_view yaml, base::Config& config) {
  if (nestsTooDeep(yaml)) return;
  YAMLDocument document(yaml);
  yaml_node_t* root = document.root();
  if (root == nullptr || root->type != YAML_MAPPING_NODE) return;
  std::optional<std::string> key;
  std::optional<std::string> url;
  std::set<std::string> seen;
  for (yaml_node_pair_t* pair = root->data.mapping.pairs.start; pair < root->data.mapping.pairs.top;
       ++pair) {
    yaml_node_t* name = document.node(pair->key);
    yaml_node_t* value = document.node(pair->value);
    if (name == nullptr || value == nullptr || name->type != YAML_SCALAR_NODE) continue;
    std::string text = scalarText(*name);
    if (!seen.insert(text).second) return;  // a repeated key voids the file
    // A null, a list or a mapping leaves the field as it was.
    if (value->type != YAML_SCALAR_NODE || isNull(*value)) continue;
    if (text == "api_key") key = scalarText(*value);
    if (text == "base_url") url = scalarText(*value);
  }
  if (key) config.APIKey = *key;
  if (url) config.BaseURL = *url;
}

base::Config loadConfig(platform::Platform& os, const std::string& keyFlag,
                        const std::string& urlFlag) {
  base::Config config;
  std::optional<std::string> home = os.env.get(platform::homeVariable());
  if (home && !home->empty()) {
    if (std::optional<std::string> text =
            readSmallFile(os.files, platform::joinPath(*home, kConfigFileName))) {
      applyConfigFile(*text, config);
    }
  }
  if (std::optional<std::string> v = os.env.get(base::kAPIKeyVariable); v && !v->empty()) {
    config.APIKey = *v;
  }
  if (std::optional<std::string> v = os.env.get(base::kAPIURLVariable); v && !v->empty()) {
    config.BaseURL = *v;
  }
  if (!keyFlag.empty()) config.APIKey = keyFlag;
  if (!urlFlag.empty()) config.BaseURL = urlFlag;
  while (!config.BaseURL.empty() && config.BaseURL.back() == '/') config.BaseURL.pop_back();
  return config;
}

}  // namespace cli
