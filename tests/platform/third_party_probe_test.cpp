// SQLite and qpdf as this system's build links them: Debian's libraries on Linux, the static
// ones cross-built from Debian's sources on Windows. Each case runs what the program needs of
// the library; the files they write have names that are not ASCII.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_DCT.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "support/fakes.h"

namespace {

using testsupport::TempDir;

// One connection, closed with the object.
class Connection {
 public:
  explicit Connection(const std::string& path) {
    opened_ =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  }
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int opened() const { return opened_; }
  // Runs a statement with its one text parameter, if given, to its end; returns the first
  // column of its first row (empty when it has none), or nullopt when it fails.
  std::optional<std::string> run(const char* sql,
                                 const std::optional<std::string>& parameter = {}) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) return std::nullopt;
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    if (parameter &&
        sqlite3_bind_text(raw, 1, parameter->data(), static_cast<int>(parameter->size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
      return std::nullopt;
    }
    std::optional<std::string> first;
    for (;;) {
      int rc = sqlite3_step(raw);
      if (rc == SQLITE_DONE) return first ? first : std::string();
      if (rc != SQLITE_ROW) return std::nullopt;
      const unsigned char* value = sqlite3_column_text(raw, 0);
      if (!first && value != nullptr) {
        first = std::string(reinterpret_cast<const char*>(value),
                            static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
      }
    }
  }

 private:
  sqlite3* db_ = nullptr;
  int opened_ = SQLITE_ERROR;
};

// A row written in WAL mode is read by a second connection while the first is still open
// (the shared-memory index works), stays in the file once both are closed, and the journal's
// files go with the last connection.
TEST(SQLiteLibrary, KeepsARowOfAWALDatabase) {
  EXPECT_NE(0, sqlite3_threadsafe());
  TempDir dir;
  const std::string name = "Aufträge – ü.db";
  const std::string path = dir.file(name);
  const std::string jobID = "job_ü_0001";
  {
    Connection writer(path);
    ASSERT_EQ(SQLITE_OK, writer.opened());
    EXPECT_EQ("wal", writer.run("PRAGMA journal_mode=WAL"));
    ASSERT_EQ("", writer.run("CREATE TABLE jobs(id INTEGER PRIMARY KEY, job_id TEXT NOT NULL)"));
    EXPECT_EQ("", writer.run("INSERT INTO jobs(job_id) VALUES(?1)", jobID));
    EXPECT_EQ((std::vector<std::string>{name, name + "-shm", name + "-wal"}),
              testsupport::namesIn(dir.path()));

    Connection reader(path);
    ASSERT_EQ(SQLITE_OK, reader.opened());
    EXPECT_EQ(jobID, reader.run("SELECT job_id FROM jobs WHERE id = 1"));
    EXPECT_EQ("1", reader.run("SELECT count(*) FROM jobs WHERE job_id = ?1", jobID));
  }
  EXPECT_EQ(std::vector<std::string>{name}, testsupport::namesIn(dir.path()));
  Connection again(path);
  ASSERT_EQ(SQLITE_OK, again.opened());
  EXPECT_EQ("wal", again.run("PRAGMA journal_mode"));
  EXPECT_EQ(jobID, again.run("SELECT job_id FROM jobs"));
  // No extension is loaded from a file: the SQL function fails on every build.
  EXPECT_EQ(std::nullopt, again.run("SELECT load_extension('probe')"));
}

#ifdef _WIN32
// The options the Windows build compiles SQLite with.
TEST(SQLiteLibrary, WindowsBuildHasItsOptions) {
  for (const char* option : {"THREADSAFE=1", "OMIT_LOAD_EXTENSION", "DEFAULT_FOREIGN_KEYS", "DQS=0",
                             "OMIT_SHARED_CACHE"}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(1, sqlite3_compileoption_used(option));
  }
  TempDir dir;
  Connection db(dir.file("options.db"));
  ASSERT_EQ(SQLITE_OK, db.opened());
  EXPECT_EQ("1", db.run("PRAGMA foreign_keys"));
}
#endif

// A page with a text content stream, for a document built in memory.
QPDFObjectHandle newPage(QPDF& pdf, int number) {
  QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Page /MediaBox [0 0 595 842] /Resources << /Font << /F1 << /Type /Font "
      "/Subtype /Type1 /BaseFont /Helvetica >> >> >> >>"));
  page.replaceKey("/Contents",
                  QPDFObjectHandle::newStream(
                      &pdf, "BT /F1 24 Tf 72 720 Td (Page " + std::to_string(number) + ") Tj ET"));
  return page;
}

// A three-page document made in memory is written to a file, with its content streams
// compressed (zlib), and read back page by page.
TEST(QPDFLibrary, WritesAndRereadsAThreePageDocument) {
  TempDir dir;
  const std::string path = dir.file("Prüfung – ü.pdf");
  try {
    QPDF made;
    made.emptyPDF();
    QPDFPageDocumentHelper pages(made);
    for (int number = 1; number <= 3; ++number) pages.addPage(newPage(made, number), false);
    QPDFWriter writer(made, path.c_str());
    writer.setCompressStreams(true);
    writer.setStaticID(true);
    writer.write();

    std::optional<std::string> bytes = testsupport::readFile(path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ("%PDF-", bytes->substr(0, 5));
    EXPECT_NE(std::string::npos, bytes->find("/FlateDecode"));
    EXPECT_EQ(std::string::npos, bytes->find("(Page 1)"));

    QPDF read;
    read.processFile(path.c_str());
    std::vector<QPDFPageObjectHelper> got = QPDFPageDocumentHelper(read).getAllPages();
    ASSERT_EQ(3u, got.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::shared_ptr<Buffer> content =
          got[i].getObjectHandle().getKey("/Contents").getStreamData();
      std::string text(reinterpret_cast<const char*>(content->getBuffer()), content->getSize());
      EXPECT_EQ("BT /F1 24 Tf 72 720 Td (Page " + std::to_string(i + 1) + ") Tj ET", text);
    }
    EXPECT_FALSE(read.anyWarnings());
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

// qpdf's JPEG codec (libjpeg-turbo): an 8x8 grey image compressed and decompressed again.
TEST(QPDFLibrary, CompressesAndDecompressesAJPEGImage) {
  std::string pixels(64, '\0');
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i < 32 ? 40 : 200);
  try {
    Pl_Buffer jpeg("jpeg");
    Pl_DCT compress("compress", &jpeg, 8, 8, 1, JCS_GRAYSCALE);
    compress.write(reinterpret_cast<const unsigned char*>(pixels.data()), pixels.size());
    compress.finish();
    std::shared_ptr<Buffer> compressed = jpeg.getBufferSharedPointer();
    ASSERT_GT(compressed->getSize(), 2u);
    EXPECT_EQ(0xFF, compressed->getBuffer()[0]);
    EXPECT_EQ(0xD8, compressed->getBuffer()[1]);

    Pl_Buffer raw("raw");
    Pl_DCT decompress("decompress", &raw);
    decompress.write(compressed->getBuffer(), compressed->getSize());
    decompress.finish();
    std::shared_ptr<Buffer> decompressed = raw.getBufferSharedPointer();
    ASSERT_EQ(pixels.size(), decompressed->getSize());
    // Lossy, but two flat halves stay near their levels.
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      SCOPED_TRACE(i);
      int want = static_cast<unsigned char>(pixels[i]);
      int have = decompressed->getBuffer()[i];
      EXPECT_LE(std::abs(want - have), 24);
    }
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

}  // namespace
