// The local reading of PDFs that qpdf makes in the test, shaped as each case needs.
#include "pdf/facts.h"

#include <gtest/gtest.h>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "support/pdf_maker.h"

namespace {

using testsupport::makePDF;
using testsupport::PDFShape;
using Damage = PDFShape::Damage;

pdf::Facts read(const std::string& bytes) {
  base::Result<pdf::Facts> facts = pdf::factsOf(bytes, "case.pdf");
  EXPECT_TRUE(facts) << facts.error().message();
  return facts ? *facts : pdf::Facts{};
}

PDFShape tagged() {
  PDFShape shape;
  shape.pages = 3;
  shape.tagged = true;
  shape.figures = 3;
  shape.figuresWithAlt = 1;
  shape.lang = "de-CH";
  shape.title = "Jahresbericht – Übersicht";
  shape.displayDocTitle = true;
  shape.embeddedFont = true;
  return shape;
}

PDFShape scan(int pages) {
  PDFShape shape;
  shape.pages = pages;
  shape.text = false;
  return shape;
}

PDFShape encrypted(const char* user, const char* owner) {
  PDFShape shape;
  shape.userPassword = user;
  shape.ownerPassword = owner;
  return shape;
}

PDFShape damaged(Damage damage) {
  PDFShape shape;
  shape.pages = 2;
  shape.damage = damage;
  return shape;
}

// Each shape's facts, as JSON: every member the reading can get wrong is in the text.
TEST(FactsOf, ReadsWhatEachDocumentHolds) {
  struct Case {
    const char* name;
    PDFShape shape;
    std::string want;
  };
  const Case cases[] = {
      {"one text page",
       {},
       R"({"readable":true,"repaired":false,"encrypted":false,"needs_password":false,"pages":1,)"
       R"("tagged":false,"struct_tree":false,"marked":false,"lang":"","title":"",)"
       R"("display_doc_title":false,"figures":0,"figures_without_alt":0,)"
       R"("fonts_not_embedded":["Helvetica"],"text_layer":true,"pages_with_text":1,)"
       R"("complete":true})"},
      {"tagged, with a title and a language", tagged(),
       R"({"readable":true,"repaired":false,"encrypted":false,"needs_password":false,"pages":3,)"
       R"("tagged":true,"struct_tree":true,"marked":true,"lang":"de-CH",)"
       R"("title":"Jahresbericht – Übersicht","display_doc_title":true,"figures":3,)"
       R"("figures_without_alt":2,"fonts_not_embedded":[],"text_layer":true,)"
       R"("pages_with_text":3,"complete":true})"},
      {"image only", scan(2),
       R"({"readable":true,"repaired":false,"encrypted":false,"needs_password":false,"pages":2,)"
       R"("tagged":false,"struct_tree":false,"marked":false,"lang":"","title":"",)"
       R"("display_doc_title":false,"figures":0,"figures_without_alt":0,)"
       R"("fonts_not_embedded":[],"text_layer":false,"pages_with_text":0,"complete":true})"},
      {"owner password only", encrypted("", "owner"),
       R"({"readable":true,"repaired":false,"encrypted":true,"needs_password":false,"pages":1,)"
       R"("tagged":false,"struct_tree":false,"marked":false,"lang":"","title":"",)"
       R"("display_doc_title":false,"figures":0,"figures_without_alt":0,)"
       R"("fonts_not_embedded":["Helvetica"],"text_layer":true,"pages_with_text":1,)"
       R"("complete":true})"},
      {"user password", encrypted("user", "owner"),
       R"({"readable":false,"repaired":false,"error":"case.pdf: invalid password",)"
       R"("encrypted":true,"needs_password":true})"},
      {"damaged but repairable", damaged(Damage::kRepairable),
       R"({"readable":true,"repaired":true,"encrypted":false,"needs_password":false,"pages":2,)"
       R"("tagged":false,"struct_tree":false,"marked":false,"lang":"","title":"",)"
       R"("display_doc_title":false,"figures":0,"figures_without_alt":0,)"
       R"("fonts_not_embedded":["Helvetica"],"text_layer":true,"pages_with_text":2,)"
       R"("complete":true})"},
      {"damaged beyond repair", damaged(Damage::kBeyondRepair),
       R"({"readable":false,"repaired":true,)"
       R"("error":"case.pdf: unable to find trailer dictionary while recovering damaged file",)"
       R"("encrypted":false,"needs_password":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, pdf::toJSON(read(makePDF(c.shape))));
  }
}

// A file that is no PDF at all is one qpdf cannot read; so is an empty one.
TEST(FactsOf, SaysWhyWhatIsNoPDFCannotBeRead) {
  for (const char* bytes : {"-----BEGIN PRIVATE KEY-----\nMIIE\n", ""}) {
    pdf::Facts facts = read(bytes);
    EXPECT_FALSE(facts.readable);
    EXPECT_FALSE(facts.error.empty());
    EXPECT_FALSE(pdf::refusal(facts, 25).message().empty());
  }
}

TEST(Refusal, NamesWhatKeepsADocumentFromBeingSent) {
  struct Case {
    const char* name;
    PDFShape shape;
    std::int64_t maxPages;
    std::string want;  // empty: it may go
  };
  const Case cases[] = {
      {"at the limit", scan(25), 25, ""},
      {"one page over", scan(26), 25, "PDF has 26 pages; the service takes at most 25"},
      {"over a smaller limit", scan(4), 3, "PDF has 4 pages; the service takes at most 3"},
      {"user password", encrypted("user", "owner"), 25,
       "PDF is password-protected; remove the password and send it again"},
      {"owner password only", encrypted("", "owner"), 25, ""},
      {"damaged but repairable", damaged(Damage::kRepairable), 25, ""},
      {"damaged beyond repair", damaged(Damage::kBeyondRepair), 25,
       "not a readable PDF: case.pdf: unable to find trailer dictionary while recovering damaged "
       "file"},
      {"tagged", tagged(), 25, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, pdf::refusal(read(makePDF(c.shape)), c.maxPages).message());
  }
}

// The whole file is read from its start, wherever its position was.
TEST(ReadFacts, ReadsTheOpenFileFromItsStart) {
  testsupport::TempDir dir;
  PDFShape shape;
  shape.pages = 4;
  std::string path = dir.write("four.pdf", makePDF(shape));
  testsupport::OfflinePlatform p;
  base::Result<std::unique_ptr<platform::File>> file = p.os.files.openRead(path);
  ASSERT_TRUE(file);
  char skipped[100];
  ASSERT_TRUE((*file)->read(skipped, sizeof skipped));
  base::Result<pdf::Facts> facts = pdf::readFacts(**file, "four.pdf");
  ASSERT_TRUE(facts) << facts.error().message();
  EXPECT_TRUE(facts->readable);
  EXPECT_EQ(4, facts->pages);
}

// A structure tree whose elements name their own ancestors among their kids is walked once
// per element.
TEST(FactsOf, WalksAStructureTreeThatLoopsOnce) {
  std::string looped;
  try {
    QPDF made;
    const std::string bytes = makePDF(tagged());
    made.processMemoryFile("tagged.pdf", bytes.data(), bytes.size());
    QPDFObjectHandle treeRoot = made.getRoot().getKey("/StructTreeRoot");
    QPDFObjectHandle document = treeRoot.getKey("/K");
    document.getKey("/K").appendItem(treeRoot);
    document.getKey("/K").appendItem(document);
    document.getKey("/K").getArrayItem(0).replaceKey("/K", document);
    QPDFWriter writer(made);
    writer.setOutputMemory();
    writer.write();
    std::shared_ptr<Buffer> out = writer.getBufferSharedPointer();
    looped.assign(reinterpret_cast<const char*>(out->getBuffer()), out->getSize());
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  pdf::Facts facts = read(looped);
  EXPECT_EQ(3, facts.figures);
  EXPECT_EQ(2, facts.figuresWithoutAlt);
  EXPECT_TRUE(facts.complete);
}

}  // namespace
