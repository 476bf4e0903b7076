// The two edits the program makes to a configuration file: its "api_key" set or removed, with
// every other byte left as the user wrote it (comments, order, quoting, line ends).
#include "base/strings.h"
#include "cli/config.h"
#include "cli/yaml_document.h"

namespace cli {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The byte offset of a libyaml mark, which counts characters after any byte order mark.
std::size_t byteOffset(std::string_view text, std::size_t characters) {
  std::size_t at = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  for (; characters > 0 && at < text.size(); --characters) {
    std::size_t length = 1;
    (void)base::decodeUTF8(text, at, &length);
    at += length;
  }
  return at;
}

// How many times the document refers to the node: more than once for a node that an alias
// shares.
int references(YAMLDocument& document, int index) {
  int count = 0;
  for (yaml_node_t* node = document.firstNode(); node < document.endNode(); ++node) {
    if (node->type == YAML_MAPPING_NODE) {
      for (yaml_node_pair_t* pair = node->data.mapping.pairs.start;
           pair < node->data.mapping.pairs.top; ++pair) {
        count += (pair->key == index) + (pair->value == index);
      }
    } else if (node->type == YAML_SEQUENCE_NODE) {
      for (yaml_node_item_t* item = node->data.sequence.items.start;
           item < node->data.sequence.items.top; ++item) {
        count += *item == index;
      }
    }
  }
  return count;
}

}  // namespace

base::Error checkKeyText(std::string_view key) {
  for (char c : key) {
    if (c <= ' ' || c > '~') return base::Error("an API key is printable ASCII without blanks");
  }
  return {};
}

base::Result<std::string> withAPIKey(std::string_view yaml, const std::string& key) {
  if (base::Error err = checkKeyText(key)) return err;
  // Printable ASCII needs no escape in double quotes but for these two.
  std::string value =
      "\"" + base::replaceAll(base::replaceAll(key, "\\", "\\\\"), "\"", "\\\"") + "\"";
  const std::string eol = yaml.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const std::string line = "api_key: " + value + eol;
  if (yaml.starts_with("\xFF\xFE") || yaml.starts_with("\xFE\xFF")) {
    return base::Error("it is saved as UTF-16; save it as UTF-8");
  }
  const FileReading before = readConfigFile(yaml);
  YAMLDocument document(yaml);
  yaml_node_t* root = document.root();
  std::string edited;
  if (document.loaded() && root == nullptr) {
    // Empty, or comments only.
    edited = std::string(yaml);
    if (!edited.empty() && edited.back() != '\n') edited += eol;
    edited += line;
  } else if (before.ignored) {
    return base::Error(before.reasons.front());
  } else {
    yaml_node_pair_t* found = nullptr;
    for (yaml_node_pair_t* pair = root->data.mapping.pairs.start;
         pair < root->data.mapping.pairs.top; ++pair) {
      yaml_node_t* name = document.node(pair->key);
      if (name != nullptr && name->type == YAML_SCALAR_NODE && scalarText(*name) == "api_key") {
        found = pair;
      }
    }
    if (found != nullptr) {
      yaml_node_t* old = document.node(found->value);
      if (old->type != YAML_SCALAR_NODE) {
        return base::Error(std::string("api_key holds ") +
                           (old->type == YAML_SEQUENCE_NODE ? "a list" : "a mapping") +
                           ", not a text");
      }
      if (references(document, found->value) > 1) {
        return base::Error("api_key shares its value with another key through a YAML alias");
      }
      const std::size_t start = byteOffset(yaml, old->start_mark.index);
      const std::size_t end = byteOffset(yaml, old->end_mark.index);
      std::string_view replaced = yaml.substr(start, end - start);
      // An empty value starts right after the colon; a block scalar's ends with its line.
      std::string replacement = (replaced.empty() ? " " : "") + value;
      if (replaced.ends_with('\n')) replacement += eol;
      edited = std::string(yaml.substr(0, start)) + replacement + std::string(yaml.substr(end));
    } else if (root->data.mapping.style == YAML_FLOW_MAPPING_STYLE) {
      const std::size_t brace = byteOffset(yaml, root->start_mark.index);
      if (brace >= yaml.size() || yaml[brace] != '{') {
        return base::Error("its mapping does not open with a brace where it begins");
      }
      edited = std::string(yaml.substr(0, brace + 1)) + "api_key: " + value + ", " +
               std::string(yaml.substr(brace + 1));
    } else {
      // A line of its own before the first key, indented as that key is.
      yaml_node_t* first = document.node(root->data.mapping.pairs.start->key);
      const std::size_t keyStart = byteOffset(yaml, first->start_mark.index);
      std::size_t lineStart = yaml.rfind('\n', keyStart == 0 ? 0 : keyStart - 1);
      lineStart = lineStart == std::string_view::npos || keyStart == 0
                      ? (yaml.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0)
                      : lineStart + 1;
      std::string_view indent = yaml.substr(lineStart, keyStart - lineStart);
      if (indent.find_first_not_of(' ') != std::string_view::npos) {
        return base::Error("its first key does not begin a line");
      }
      edited = std::string(yaml.substr(0, lineStart)) + std::string(indent) + line +
               std::string(yaml.substr(lineStart));
    }
  }
  // Whatever the edit, the file must read as before but for the new key.
  const FileReading after = readConfigFile(edited);
  if (after.ignored || after.key != std::optional<std::string>(key) || after.url != before.url ||
      after.ledger != before.ledger) {
    return base::Error("a new api_key would change how the rest of it reads");
  }
  return edited;
}

base::Result<std::string> withoutAPIKey(std::string_view yaml) {
  const FileReading before = readConfigFile(yaml);
  if (before.ignored) return base::Error(before.reasons.front());
  YAMLDocument document(yaml);
  yaml_node_t* root = document.root();
  yaml_node_pair_t* found = nullptr;
  for (yaml_node_pair_t* pair = root->data.mapping.pairs.start; pair < root->data.mapping.pairs.top;
       ++pair) {
    yaml_node_t* name = document.node(pair->key);
    if (name != nullptr && name->type == YAML_SCALAR_NODE && scalarText(*name) == "api_key") {
      found = pair;
    }
  }
  if (found == nullptr) return base::Error("it holds no api_key");
  if (root->data.mapping.style == YAML_FLOW_MAPPING_STYLE) {
    return base::Error("its api_key stands in a mapping written in braces");
  }
  const base::Error notOnItsLines("its api_key does not stand on lines of its own");
  const std::size_t keyStart = byteOffset(yaml, document.node(found->key)->start_mark.index);
  std::size_t lineStart = keyStart == 0 ? std::string_view::npos : yaml.rfind('\n', keyStart - 1);
  lineStart = lineStart == std::string_view::npos
                  ? (yaml.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0)
                  : lineStart + 1;
  if (yaml.substr(lineStart, keyStart - lineStart).find_first_not_of(' ') !=
      std::string_view::npos) {
    return notOnItsLines;
  }
  // What follows the value on its line may only be blanks and a comment; a block scalar's
  // value ends with its last line already.
  std::size_t end = byteOffset(yaml, document.node(found->value)->end_mark.index);
  if (end == 0 || yaml[end - 1] != '\n') {
    std::size_t lineEnd = yaml.find('\n', end);
    lineEnd = lineEnd == std::string_view::npos ? yaml.size() : lineEnd + 1;
    std::string_view rest = yaml.substr(end, lineEnd - end);
    std::size_t text = rest.find_first_not_of(" \t\r\n");
    if (text != std::string_view::npos && rest[text] != '#') return notOnItsLines;
    end = lineEnd;
  }
  std::string edited = std::string(yaml.substr(0, lineStart)) + std::string(yaml.substr(end));
  const FileReading after = readConfigFile(edited);
  YAMLDocument left(edited);
  bool empty = left.loaded() && left.root() == nullptr;
  if (after.key || after.url != before.url || after.ledger != before.ledger ||
      (after.ignored && !empty)) {
    return base::Error("removing its api_key would change how the rest of it reads");
  }
  return edited;
}

}  // namespace cli
