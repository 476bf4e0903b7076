// Text escaped through libxml2's entry point, as the program loads or links it, and read back
// with libxml2's HTML parser.
#include "platform/xml_api.h"

#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>

#include <memory>
#include <string>

namespace {

std::string encoded(const platform::XmlAPI& xml, const std::string& text) {
  xmlChar* out = xml.encode_special_chars(nullptr, reinterpret_cast<const xmlChar*>(text.c_str()));
  std::string result = out == nullptr ? "<none>" : reinterpret_cast<const char*>(out);
  (*xml.free)(out);
  return result;
}

// The first element of that name, depth first.
xmlNodePtr findElement(xmlNodePtr node, const char* name) {
  // Each element's subtree is searched before its next sibling. A null node skips the loop, which
  // ends the recursion at childless nodes and covers a document without a root.
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE &&
        xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(name))) {
      return node;
    }
    if (xmlNodePtr inside = findElement(node->children, name)) return inside;
  }
  return nullptr;
}

std::string owned(xmlChar* text) {
  std::string out = text == nullptr ? "<none>" : reinterpret_cast<const char*>(text);
  xmlFree(text);
  return out;
}

TEST(XmlAPI, IsLoadedOnceAndEscapesWhatHTMLReadsAsMarkup) {
  base::Result<const platform::XmlAPI*> xml = platform::xmlAPI();
  ASSERT_TRUE(xml) << xml.error().message();
  base::Result<const platform::XmlAPI*> again = platform::xmlAPI();
  ASSERT_TRUE(again);
  // Compares the pointers, not what they point to: both calls must give the same object.
  EXPECT_EQ(*xml, *again);

  struct Case {
    const char* text;
    const char* want;
  };
  // An ampersand is escaped even where it already starts an entity, so "&amp;" gains a second
  // "amp;" and reads back unchanged. The apostrophe stays as it is, so attribute values need
  // double quotes.
  const Case cases[] = {
      {"plain", "plain"},
      {"a <b> & c", "a &lt;b&gt; &amp; c"},
      {R"(say "hi")", "say &quot;hi&quot;"},
      {"it's", "it's"},
      {"&amp; already", "&amp;amp; already"},
      {"line\r\nend", "line&#13;\nend"},
      {"Grüße 日本.pdf", "Grüße 日本.pdf"},
      {"</td><script>x</script>", "&lt;/td&gt;&lt;script&gt;x&lt;/script&gt;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, encoded(**xml, c.text));
  }

  // What it writes reads back as the text it was, in an element and in an attribute.
  const std::string text = R"(a <b> & "c" 'd' Grüße &amp; </p><p>)";
  const std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>t</title>"
      "</head><body><p title=\"" +
      encoded(**xml, text) + "\">" + encoded(**xml, text) + "</p></body></html>";
  // Freeing the parser context does not free the document it built, so each has its own owner.
  std::unique_ptr<htmlParserCtxt, void (*)(htmlParserCtxtPtr)> parser(htmlNewParserCtxt(),
                                                                      htmlFreeParserCtxt);
  ASSERT_NE(nullptr, parser);
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
      htmlCtxtReadMemory(parser.get(), page.data(), static_cast<int>(page.size()), nullptr, "UTF-8",
                         HTML_PARSE_NONET),
      xmlFreeDoc);
  ASSERT_NE(nullptr, doc);
  // The HTML parser recovers from bad markup and still returns a document, so a non-null one alone
  // would not show that the page parsed without errors.
  EXPECT_EQ(1, parser->wellFormed);
  xmlNodePtr p = findElement(xmlDocGetRootElement(doc.get()), "p");
  ASSERT_NE(nullptr, p);
  // The text contains "</p><p>": unescaped, it would close this paragraph and open a sibling.
  EXPECT_EQ(nullptr, p->next);
  EXPECT_EQ(text, owned(xmlNodeGetContent(p)));
  EXPECT_EQ(text, owned(xmlGetProp(p, reinterpret_cast<const xmlChar*>("title"))));
}

}  // namespace
