// HTML documents built and written through libxml2's entry points, as the program loads or links
// it, and read back with libxml2's HTML parser.
#include "platform/xml_api.h"

#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>

#include <memory>
#include <string>

namespace {

const xmlChar* xmlText(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// What the page holds: text and attribute values with every character HTML escapes.
constexpr const char* kPageTitle = R"(Report <draft> & "final")";
constexpr const char* kCellText = R"(a <b> & c "d" 'e' Grüße &amp;)";
constexpr const char* kDoubleQuoted = R"(say "hi" & <bye>)";
constexpr const char* kBothQuotes = R"(it's "x")";
constexpr const char* kLinkTarget = R"(Aufträge/r ü "x".pdf?a=1&b=2)";
constexpr const char* kLinkText = "Grüße.pdf";

void addText(const platform::XmlAPI& xml, xmlNodePtr node, const std::string& text) {
  xml.node_add_content_len(node, xmlText(text.c_str()), static_cast<int>(text.size()));
}

// The page, through the entry points alone; its head says it is UTF-8 when asked.
xmlDocPtr buildPage(const platform::XmlAPI& xml, bool utf8, const std::string& cell) {
  xmlDocPtr doc = xml.new_doc_no_dtd(nullptr, nullptr);
  xml.create_int_subset(doc, xmlText("html"), nullptr, nullptr);
  xmlNodePtr html = xml.new_doc_node(doc, nullptr, xmlText("html"), nullptr);
  xml.new_prop(html, xmlText("lang"), xmlText("en"));
  xml.doc_set_root_element(doc, html);
  xmlNodePtr head = xml.new_child(html, nullptr, xmlText("head"), nullptr);
  if (utf8) {
    xmlNodePtr meta = xml.new_child(head, nullptr, xmlText("meta"), nullptr);
    xml.new_prop(meta, xmlText("http-equiv"), xmlText("Content-Type"));
    xml.new_prop(meta, xmlText("content"), xmlText("text/html; charset=utf-8"));
  }
  addText(xml, xml.new_child(head, nullptr, xmlText("title"), nullptr), kPageTitle);
  xmlNodePtr body = xml.new_child(html, nullptr, xmlText("body"), nullptr);
  xmlNodePtr cellNode = xml.new_child(body, nullptr, xmlText("p"), nullptr);
  xml.new_prop(cellNode, xmlText("title"), xmlText(kDoubleQuoted));
  xml.new_prop(cellNode, xmlText("class"), xmlText(kBothQuotes));
  addText(xml, cellNode, cell);
  xmlNodePtr link = xml.new_child(body, nullptr, xmlText("a"), nullptr);
  xml.new_prop(link, xmlText("href"), xmlText(kLinkTarget));
  addText(xml, link, kLinkText);
  return doc;
}

using Document = std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)>;

std::string serialised(const platform::XmlAPI& xml, xmlDocPtr doc) {
  xmlChar* text = nullptr;
  int size = 0;
  xml.doc_dump_memory_format(doc, &text, &size, 1);
  std::string out = text == nullptr ? "" : std::string(reinterpret_cast<char*>(text), size);
  (*xml.free)(text);
  return out;
}

// The first element of that name, depth first.
xmlNodePtr findElement(xmlNodePtr node, const char* name) {
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, xmlText(name))) return node;
    if (xmlNodePtr inside = findElement(node->children, name)) return inside;
  }
  return nullptr;
}

// An element's text, or an attribute's value, as the parser read it.
std::string owned(xmlChar* text) {
  std::string out = text == nullptr ? "<none>" : reinterpret_cast<const char*>(text);
  xmlFree(text);
  return out;
}

// The page read by the HTML parser, which must find nothing wrong with it.
void expectReadsBack(const std::string& page, const std::string& cell) {
  std::unique_ptr<htmlParserCtxt, void (*)(htmlParserCtxtPtr)> parser(htmlNewParserCtxt(),
                                                                      htmlFreeParserCtxt);
  ASSERT_NE(nullptr, parser);
  Document doc(htmlCtxtReadMemory(parser.get(), page.data(), static_cast<int>(page.size()), nullptr,
                                  nullptr, HTML_PARSE_NONET),
               xmlFreeDoc);
  ASSERT_NE(nullptr, doc);
  EXPECT_EQ(1, parser->wellFormed);
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  EXPECT_EQ(kPageTitle, owned(xmlNodeGetContent(findElement(root, "title"))));
  xmlNodePtr cellNode = findElement(root, "p");
  ASSERT_NE(nullptr, cellNode);
  EXPECT_EQ(cell, owned(xmlNodeGetContent(cellNode)));
  EXPECT_EQ(kDoubleQuoted, owned(xmlGetProp(cellNode, xmlText("title"))));
  EXPECT_EQ(kBothQuotes, owned(xmlGetProp(cellNode, xmlText("class"))));
  xmlNodePtr link = findElement(root, "a");
  ASSERT_NE(nullptr, link);
  EXPECT_EQ(kLinkText, owned(xmlNodeGetContent(link)));
  // A link's target is percent-encoded but for the characters that shape a URL.
  EXPECT_EQ("Auftr%C3%A4ge/r%20%C3%BC%20%22x%22.pdf?a=1&b=2",
            owned(xmlGetProp(link, xmlText("href"))));
}

TEST(XmlAPI, IsLoadedOnceAndEscapesTextAndAttributes) {
  base::Result<const platform::XmlAPI*> xml = platform::xmlAPI();
  ASSERT_TRUE(xml) << xml.error().message();
  base::Result<const platform::XmlAPI*> again = platform::xmlAPI();
  ASSERT_TRUE(again);
  EXPECT_EQ(*xml, *again);

  Document doc(buildPage(**xml, true, kCellText), (*xml)->free_doc);
  ASSERT_NE(nullptr, doc);
  const std::string page = serialised(**xml, doc.get());
  EXPECT_EQ(
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
      "<title>Report &lt;draft&gt; &amp; \"final\"</title>\n"
      "</head>\n"
      "<body>\n"
      "<p title='say \"hi\" &amp; &lt;bye&gt;' class=\"it's &quot;x&quot;\">"
      "a &lt;b&gt; &amp; c \"d\" 'e' Grüße &amp;amp;</p>\n"
      "<a href=\"Auftr%C3%A4ge/r%20%C3%BC%20%22x%22.pdf?a=1&amp;b=2\">Grüße.pdf</a>\n"
      "</body>\n"
      "</html>\n",
      page);
  expectReadsBack(page, kCellText);
}

// Without a UTF-8 head the page is ASCII, every other character an entity.
TEST(XmlAPI, APageWithoutItsEncodingIsASCII) {
  base::Result<const platform::XmlAPI*> xml = platform::xmlAPI();
  ASSERT_TRUE(xml) << xml.error().message();
  Document doc(buildPage(**xml, false, kCellText), (*xml)->free_doc);
  const std::string page = serialised(**xml, doc.get());
  EXPECT_NE(std::string::npos,
            page.find(">a &lt;b&gt; &amp; c \"d\" 'e' Gr&uuml;&szlig;e &amp;amp;<"))
      << page;
  for (unsigned char c : page) ASSERT_LT(c, 0x80) << page;
  expectReadsBack(page, kCellText);
}

// Text that is not UTF-8 cannot be written as ASCII; the library says so to no one.
TEST(XmlAPI, TheLibrarysMessagesNeverReachStandardError) {
  base::Result<const platform::XmlAPI*> xml = platform::xmlAPI();
  ASSERT_TRUE(xml) << xml.error().message();
  Document doc(buildPage(**xml, false, "bad \xff byte"), (*xml)->free_doc);
  testing::internal::CaptureStderr();
  const std::string page = serialised(**xml, doc.get());
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(std::string::npos, page.find("byte")) << page;
}

}  // namespace
