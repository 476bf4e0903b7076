#pragma once

#include <yaml.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace cli {

// The first document of a YAML text, loaded by libyaml and freed with its parser. Only the
// first document is parsed unless hasMoreDocuments() asks for the next one.
class YAMLDocument {
 public:
  explicit YAMLDocument(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) return;
    parserReady_ = true;
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    loaded_ = yaml_parser_load(&parser_, &document_) != 0;
  }
  ~YAMLDocument() {
    if (loaded_) yaml_document_delete(&document_);
    if (parserReady_) yaml_parser_delete(&parser_);
  }
  YAMLDocument(const YAMLDocument&) = delete;
  YAMLDocument& operator=(const YAMLDocument&) = delete;

  // Whether the first document was loaded; when not, parser() tells why.
  bool loaded() const { return loaded_; }
  const yaml_parser_t& parser() const { return parser_; }
  // The root node, or nullptr for a text that is not valid YAML or holds no document.
  yaml_node_t* root() { return loaded_ ? yaml_document_get_root_node(&document_) : nullptr; }
  yaml_node_t* node(int index) { return yaml_document_get_node(&document_, index); }
  // The first node of the document's own array, for walking every node.
  yaml_node_t* firstNode() { return document_.nodes.start; }
  yaml_node_t* endNode() { return document_.nodes.top; }

  // Whether the text goes on after the first document with another one, or with something
  // that is not YAML. Only the next event is parsed, never the whole of another document.
  bool hasMoreDocuments() {
    if (!loaded_) return false;
    yaml_event_t event;
    if (!yaml_parser_parse(&parser_, &event)) return true;
    bool more = event.type != YAML_STREAM_END_EVENT && event.type != YAML_NO_EVENT;
    yaml_event_delete(&event);
    return more;
  }

 private:
  yaml_parser_t parser_{};
  yaml_document_t document_{};
  bool parserReady_ = false;
  bool loaded_ = false;
};

inline std::string scalarText(const yaml_node_t& node) {
  return std::string(reinterpret_cast<const char*>(node.data.scalar.value),
                     node.data.scalar.length);
}

// Whether a scalar stands for null: nothing at all, or an unquoted ~ or null in any of its
// spellings, or the null tag.
inline bool isNull(const yaml_node_t& node) {
  const char* tag = reinterpret_cast<const char*>(node.tag);
  if (tag != nullptr && std::string_view(tag) == YAML_NULL_TAG) return true;
  if (node.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
  std::string text = scalarText(node);
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

}  // namespace cli
