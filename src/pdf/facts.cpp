#include "pdf/facts.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "platform/qpdf_api.h"

namespace pdf {
namespace {

using base::Error;
using platform::QpdfAPI;

// One document as qpdf holds it, released on every way out. The error qpdf last kept is taken
// before the cleanup, which would otherwise write it to standard error.
class Reading {
 public:
  explicit Reading(const QpdfAPI& api) : api(api), q(api.init()) {
    api.silence_errors(q);
    api.set_suppress_warnings(q, QPDF_TRUE);
    api.set_attempt_recovery(q, QPDF_TRUE);
  }
  ~Reading() {
    (void)error();
    (void)warnedOfDamage();
    api.cleanup(&q);
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  // The error qpdf kept, which it then forgets: its kind and its text.
  struct Failure {
    qpdf_error_code_e code = qpdf_e_success;
    std::string text;  // empty when there was none
  };
  Failure error() {
    Failure failure;
    if (!api.has_error(q)) return failure;
    qpdf_error err = api.get_error(q);
    const char* text = err == nullptr ? nullptr : api.get_error_full_text(q, err);
    failure.code = err == nullptr ? qpdf_e_internal : api.get_error_code(q, err);
    failure.text = text == nullptr ? "qpdf failed" : text;
    return failure;
  }
  // Takes the warnings gathered so far: whether one told of damage that qpdf worked around.
  bool warnedOfDamage() {
    bool damaged = false;
    while (api.more_warnings(q)) {
      qpdf_error warning = api.next_warning(q);
      if (warning != nullptr && api.get_error_code(q, warning) == qpdf_e_damaged_pdf) {
        damaged = true;
      }
    }
    return damaged;
  }

  const QpdfAPI& api;
  qpdf_data q;
};

// A handle on one of the document's objects, given back to qpdf when it goes. Asking a key of
// what is no dictionary, or an item of what is no array, gives the null handle: qpdf is never
// asked, so it warns of no type mismatch.
class Object {
 public:
  Object(Reading& reading, qpdf_oh oh) : r_(&reading), oh_(oh) {}
  Object(Object&& other) noexcept : r_(other.r_), oh_(std::exchange(other.oh_, 0)) {}
  Object& operator=(Object&& other) noexcept {
    std::swap(r_, other.r_);
    std::swap(oh_, other.oh_);
    return *this;
  }
  ~Object() {
    if (oh_ != 0) r_->api.oh_release(r_->q, oh_);
  }

  bool isDictionary() const { return oh_ != 0 && r_->api.oh_is_dictionary(r_->q, oh_); }
  bool isArray() const { return oh_ != 0 && r_->api.oh_is_array(r_->q, oh_); }
  bool isTrue() const {
    return oh_ != 0 && r_->api.oh_is_bool(r_->q, oh_) && r_->api.oh_get_bool_value(r_->q, oh_);
  }
  // A name's text with its slash ("/Figure"); empty for anything else.
  std::string name() const {
    if (oh_ == 0 || !r_->api.oh_is_name(r_->q, oh_)) return "";
    const char* text = r_->api.oh_get_name(r_->q, oh_);
    return text == nullptr ? "" : text;
  }
  // A string's text as UTF-8; empty for anything else.
  std::string text() const {
    if (oh_ == 0 || !r_->api.oh_is_string(r_->q, oh_)) return "";
    const char* text = r_->api.oh_get_utf8_value(r_->q, oh_);
    return text == nullptr ? "" : text;
  }
  bool has(const char* key) const { return isDictionary() && r_->api.oh_has_key(r_->q, oh_, key); }
  Object key(const char* key) const {
    if (!has(key)) return Object(*r_, 0);
    return Object(*r_, r_->api.oh_get_key(r_->q, oh_, key));
  }
  int size() const { return isArray() ? r_->api.oh_get_array_n_items(r_->q, oh_) : 0; }
  Object item(int n) const {
    return Object(*r_, isArray() ? r_->api.oh_get_array_item(r_->q, oh_, n) : 0);
  }
  // A dictionary's keys, in qpdf's order.
  std::vector<std::string> keys() const {
    std::vector<std::string> keys;
    if (!isDictionary()) return keys;
    r_->api.oh_begin_dict_key_iter(r_->q, oh_);
    while (r_->api.oh_dict_more_keys(r_->q)) {
      const char* key = r_->api.oh_dict_next_key(r_->q);
      if (key != nullptr) keys.emplace_back(key);
    }
    return keys;
  }
  // What the object is known by in the file; {0, 0} for a direct object.
  std::pair<int, int> id() const {
    if (oh_ == 0) return {0, 0};
    return {r_->api.oh_get_object_id(r_->q, oh_), r_->api.oh_get_generation(r_->q, oh_)};
  }

 private:
  Reading* r_;
  qpdf_oh oh_;
};

using ObjectIDs = std::set<std::pair<int, int>>;

// Whether an object was met before; a direct object never was.
bool metBefore(ObjectIDs& met, const Object& object) {
  std::pair<int, int> id = object.id();
  return id.first != 0 && !met.insert(id).second;
}

// The structure tree's Figure elements and those without alternate text, its elements visited
// once each, within kMaxStructElements and kMaxStructDepth.
class StructureWalk {
 public:
  StructureWalk(Facts& facts, const Object& treeRoot)
      : facts_(facts), roleMap_(treeRoot.key("/RoleMap")) {}

  void visit(const Object& node, int depth) {
    if (depth > kMaxStructDepth || visited_ >= kMaxStructElements) {
      facts_.complete = false;
      return;
    }
    if (node.isArray()) {
      for (int i = 0, n = node.size(); i < n; ++i) visit(node.item(i), depth);
      return;
    }
    // Marked-content identifiers are numbers; references to content and objects have no /S.
    if (!node.isDictionary() || metBefore(met_, node)) return;
    ++visited_;
    if (standardType(node.key("/S").name()) == "/Figure") {
      ++facts_.figures;
      if (node.key("/Alt").text().empty() && node.key("/ActualText").text().empty()) {
        ++facts_.figuresWithoutAlt;
      }
    }
    if (node.has("/K")) visit(node.key("/K"), depth + 1);
  }

 private:
  // The standard type a structure type stands for through the role map, followed a few steps
  // (a map that goes round in a circle stops there).
  std::string standardType(std::string type) const {
    for (int step = 0; step < 8 && !type.empty() && roleMap_.has(type.c_str()); ++step) {
      std::string mapped = roleMap_.key(type.c_str()).name();
      if (mapped.empty() || mapped == type) break;
      type = std::move(mapped);
    }
    return type;
  }

  Facts& facts_;
  Object roleMap_;
  ObjectIDs met_;
  std::int64_t visited_ = 0;
};

// The fonts of the pages' resources: which pages name one, and which carry no font program.
class FontWalk {
 public:
  explicit FontWalk(Facts& facts) : facts_(facts) {}

  void page(const Object& page) {
    Object resources = inheritedResources(page);
    std::pair<int, int> id = resources.id();
    if (id.first != 0) {
      // Pages that share their resources share what those resources say.
      auto known = shared_.find(id);
      if (known != shared_.end()) {
        if (known->second) ++facts_.pagesWithText;
        return;
      }
    }
    bool text = fonts(resources.key("/Font"));
    if (id.first != 0) shared_[id] = text;
    if (text) ++facts_.pagesWithText;
  }

 private:
  // A page's resources, its own or those of the nearest node of the page tree above it.
  static Object inheritedResources(const Object& page) {
    constexpr int kMaxTreeDepth = 32;
    Object node = page.key("/Resources");
    if (node.isDictionary()) return node;
    Object parent = page.key("/Parent");
    for (int depth = 0; depth < kMaxTreeDepth && parent.isDictionary(); ++depth) {
      Object resources = parent.key("/Resources");
      if (resources.isDictionary()) return resources;
      parent = parent.key("/Parent");
    }
    return node;
  }

  // Looks at each font of a /Font dictionary; whether it holds one.
  bool fonts(const Object& fontDictionary) {
    std::vector<std::string> names = fontDictionary.keys();
    for (const std::string& name : names) font(fontDictionary.key(name.c_str()));
    return !names.empty();
  }

  void font(const Object& font) {
    if (!font.isDictionary() || metBefore(met_, font)) return;
    if (examined_ >= kMaxFontsWalked) {
      facts_.complete = false;
      return;
    }
    ++examined_;
    const std::string subtype = font.key("/Subtype").name();
    // A Type 3 font's glyphs are content streams of the file itself.
    if (subtype == "/Type3") return;
    // A composite font's descriptor is its descendant's.
    Object descriptor = subtype == "/Type0"
                            ? font.key("/DescendantFonts").item(0).key("/FontDescriptor")
                            : font.key("/FontDescriptor");
    if (descriptor.has("/FontFile") || descriptor.has("/FontFile2") ||
        descriptor.has("/FontFile3")) {
      return;
    }
    std::string name = font.key("/BaseFont").name();
    if (!name.empty()) name.erase(0, 1);
    if (name.empty()) name = "(unnamed)";
    std::vector<std::string>& listed = facts_.fontsNotEmbedded;
    if (std::find(listed.begin(), listed.end(), name) != listed.end()) return;
    if (listed.size() >= kMaxFontsListed) {
      facts_.complete = false;
      return;
    }
    listed.push_back(std::move(name));
  }

  Facts& facts_;
  ObjectIDs met_;
  std::map<std::pair<int, int>, bool> shared_;
  std::int64_t examined_ = 0;
};

// What qpdf says of a document it opened.
void readDocument(Reading& reading, Facts& facts) {
  const QpdfAPI& api = reading.api;
  facts.encrypted = api.is_encrypted(reading.q);
  Object root(reading, api.get_root(reading.q));
  Object treeRoot = root.key("/StructTreeRoot");
  facts.structTree = treeRoot.isDictionary();
  facts.marked = root.key("/MarkInfo").key("/Marked").isTrue();
  facts.lang = root.key("/Lang").text();
  facts.displayDocTitle = root.key("/ViewerPreferences").key("/DisplayDocTitle").isTrue();
  facts.title = Object(reading, api.get_trailer(reading.q)).key("/Info").key("/Title").text();
  if (facts.structTree) {
    StructureWalk walk(facts, treeRoot);
    walk.visit(treeRoot.key("/K"), 0);
  }
  FontWalk fonts(facts);
  const std::int64_t walked = std::min(facts.pages, kMaxPagesWalked);
  if (walked < facts.pages) facts.complete = false;
  for (std::int64_t i = 0; i < walked; ++i) {
    fonts.page(Object(reading, api.get_page_n(reading.q, static_cast<std::size_t>(i))));
  }
}

}  // namespace

base::Value toValue(const Facts& facts) {
  base::Value out = base::Value::object();
  out["readable"] = facts.readable;
  out["repaired"] = facts.repaired;
  if (!facts.readable) out["error"] = facts.error;
  out["encrypted"] = facts.encrypted;
  out["needs_password"] = facts.needsPassword;
  if (!facts.readable) return out;
  out["pages"] = facts.pages;
  out["tagged"] = facts.tagged();
  out["struct_tree"] = facts.structTree;
  out["marked"] = facts.marked;
  out["lang"] = facts.lang;
  out["title"] = facts.title;
  out["display_doc_title"] = facts.displayDocTitle;
  out["figures"] = facts.figures;
  out["figures_without_alt"] = facts.figuresWithoutAlt;
  out["fonts_not_embedded"] = facts.fontsNotEmbedded;
  out["text_layer"] = facts.textLayer();
  out["pages_with_text"] = facts.pagesWithText;
  out["complete"] = facts.complete;
  return out;
}

std::string toJSON(const Facts& facts) {
  base::Result<std::string> text = base::encodeJSON(toValue(facts));
  return text ? *text : std::string();
}

base::Error loadReader() {
  base::Result<const QpdfAPI*> api = platform::qpdfAPI();
  return api ? Error() : api.error();
}

base::Result<Facts> factsOf(std::string_view bytes, std::string_view name) {
  base::Result<const QpdfAPI*> api = platform::qpdfAPI();
  if (!api) return api.error();
  Facts facts;
  Reading reading(**api);
  const std::string description(name);
  (void)(*api)->read_memory(reading.q, description.c_str(), bytes.data(), bytes.size(), "");
  if (Reading::Failure failed = reading.error(); !failed.text.empty()) {
    facts.needsPassword = failed.code == qpdf_e_password;
    facts.encrypted = facts.needsPassword;
    facts.error = failed.text;
    facts.repaired = reading.warnedOfDamage();
    return facts;
  }
  const int pages = (*api)->get_num_pages(reading.q);
  if (pages < 0) {
    facts.error = reading.error().text;
    if (facts.error.empty()) facts.error = "qpdf could not read its pages";
    facts.repaired = reading.warnedOfDamage();
    return facts;
  }
  facts.readable = true;
  facts.pages = pages;
  readDocument(reading, facts);
  (void)reading.error();
  facts.repaired = reading.warnedOfDamage();
  return facts;
}

base::Result<Facts> readFacts(platform::File& file, std::string_view name) {
  if (Error err = file.seek(0)) return err;
  std::string bytes;
  if (base::Result<platform::FileInfo> info = file.stat()) {
    bytes.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(info->size, 0, kMaxReadBytes)));
  }
  char buf[64 * 1024];
  for (;;) {
    base::Result<std::size_t> got = file.read(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) break;
    if (static_cast<std::int64_t>(bytes.size() + *got) > kMaxReadBytes) {
      Facts facts;
      facts.error = std::string("the file is larger than ") + kMaxReadText + ", more than is read";
      return facts;
    }
    bytes.append(buf, *got);
  }
  return factsOf(bytes, name);
}

Error refusal(const Facts& facts, std::int64_t maxPages) {
  if (facts.needsPassword) {
    return Error("PDF is password-protected; remove the password and send it again");
  }
  if (!facts.readable) return Error("not a readable PDF: " + facts.error);
  if (facts.pages > maxPages) {
    return Error("PDF has " + std::to_string(facts.pages) + " pages; the service takes at most " +
                 std::to_string(maxPages));
  }
  return {};
}

}  // namespace pdf
