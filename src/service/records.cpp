#include "service/records.h"

#include <cstdint>
#include <limits>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/json_members.h"

namespace service {
namespace {

using base::Error;
using base::Value;

const char* typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

Error mismatch(const Value& v, std::string_view name, const char* want) {
  return Error(std::string("cannot decode ") + typeName(v) + " into \"" + std::string(name) +
               "\" of type " + want);
}

// Whether a field is left out of the encoded record when it holds no value.
enum class Omit { never, whenEmpty };

// One field of a record: its JSON name, the member that holds it, and its omission rule.
// A record's table lists its fields in declaration order, which is the order encoded.
template <class R>
struct Field {
  std::string_view name;
  std::variant<std::string R::*, std::int64_t R::*, bool R::*, std::optional<std::string> R::*,
               std::optional<Value> R::*, StandardDocument R::*>
      member;
  Omit omit = Omit::never;
};

// The raw members ("verification", "cost", "processing") are left out when absent.
const Field<JobResponse> kJobFields[] = {
    {"job_id", &JobResponse::JobID},
    {"status", &JobResponse::Status},
    {"original_filename", &JobResponse::OriginalFilename, Omit::whenEmpty},
    {"pages", &JobResponse::Pages, Omit::whenEmpty},
    {"error", &JobResponse::Error, Omit::whenEmpty},
    {"status_url", &JobResponse::StatusURL, Omit::whenEmpty},
    {"download_url", &JobResponse::DownloadURL, Omit::whenEmpty},
    {"retry_url", &JobResponse::RetryURL, Omit::whenEmpty},
    {"retry_available", &JobResponse::RetryAvailable},
    {"artifact_kind", &JobResponse::ArtifactKind, Omit::whenEmpty},
    {"verification", &JobResponse::Verification, Omit::whenEmpty},
    {"cost", &JobResponse::Cost, Omit::whenEmpty},
    {"processing", &JobResponse::Processing, Omit::whenEmpty},
};

const Field<StandardDocument> kStandardDocumentFields[] = {
    {"max_pages", &StandardDocument::MaxPages},
    {"max_bytes", &StandardDocument::MaxBytes},
};

// Every field is always encoded: "annual_term_end" as null when there is none.
const Field<UsageResponse> kUsageFields[] = {
    {"pricing_model", &UsageResponse::PricingModel},
    {"annual_remaining", &UsageResponse::AnnualRemaining},
    {"purchased_remaining", &UsageResponse::PurchasedRemaining},
    {"available_documents", &UsageResponse::AvailableDocuments},
    {"annual_term_end", &UsageResponse::AnnualTermEnd},
    {"standard_document", &UsageResponse::Standard},
    {"automatic_overage_charges", &UsageResponse::AutomaticOverageCharges},
};

template <class R, std::size_t N>
Value encode(const R& record, const Field<R> (&fields)[N]);

bool isEmpty(const std::string& s) { return s.empty(); }
bool isEmpty(std::int64_t n) { return n == 0; }
bool isEmpty(bool b) { return !b; }
template <class T>
bool isEmpty(const std::optional<T>& v) {
  return !v;
}
bool isEmpty(const StandardDocument&) { return false; }

Value encodeField(const std::string& s) { return s; }
Value encodeField(std::int64_t n) { return n; }
Value encodeField(bool b) { return b; }
template <class T>
Value encodeField(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}
Value encodeField(const StandardDocument& doc) { return encode(doc, kStandardDocumentFields); }

template <class R, std::size_t N>
Value encode(const R& record, const Field<R> (&fields)[N]) {
  Value v = Value::object();
  for (const Field<R>& f : fields) {
    std::visit(
        [&](auto member) {
          const auto& field = record.*member;
          if (f.omit == Omit::whenEmpty && isEmpty(field)) return;
          v[std::string(f.name)] = encodeField(field);
        },
        f.member);
  }
  return v;
}

// Storing one member's raw value into a field: null leaves the field empty; a value of
// another kind than the field's fails.

Value parsed(std::string_view raw) { return Value::parse(raw.begin(), raw.end(), nullptr, false); }

// A text field: std::string, or std::optional<std::string> where null stays apart from "".
template <class Text>
requires std::is_same_v<Text, std::string> || std::is_same_v<Text, std::optional<std::string>> Error
decodeField(std::string_view raw, std::string_view name, Text& field) {
  Value v = parsed(raw);
  if (v.is_null()) {
    field = Text{};
  } else if (v.is_string()) {
    field = v.get<std::string>();
  } else {
    return mismatch(v, name, "string");
  }
  return {};
}

Error decodeField(std::string_view raw, std::string_view name, std::int64_t& field) {
  Value v = parsed(raw);
  if (v.is_null()) {
    field = 0;
  } else if (v.is_number_unsigned() &&
             v.get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    field = static_cast<std::int64_t>(v.get<std::uint64_t>());
  } else if (v.is_number_integer() && !v.is_number_unsigned()) {
    field = v.get<std::int64_t>();
  } else {
    return mismatch(v, name, "integer");
  }
  return {};
}

Error decodeField(std::string_view raw, std::string_view name, bool& field) {
  Value v = parsed(raw);
  if (v.is_null()) {
    field = false;
  } else if (v.is_boolean()) {
    field = v.get<bool>();
  } else {
    return mismatch(v, name, "boolean");
  }
  return {};
}

// A raw member keeps its value as received, null included.
Error decodeField(std::string_view raw, std::string_view, std::optional<Value>& field) {
  field = parsed(raw);
  return {};
}

template <class R, std::size_t N>
Error decodeMembers(const std::vector<base::JSONMember>& members, R& record,
                    const Field<R> (&fields)[N]);

Error decodeField(std::string_view raw, std::string_view name, StandardDocument& doc) {
  std::optional<std::vector<base::JSONMember>> members = base::objectMembers(raw);
  if (!members) {
    Value v = parsed(raw);
    if (!v.is_null()) return mismatch(v, name, "object");
    doc = StandardDocument{};
    return {};
  }
  return decodeMembers(*members, doc, kStandardDocumentFields);
}

// Stores each member into the field it names (base::fieldFor); members of no field are
// skipped.
template <class R, std::size_t N>
Error decodeMembers(const std::vector<base::JSONMember>& members, R& record,
                    const Field<R> (&fields)[N]) {
  static const std::vector<std::string_view> names = [&] {
    std::vector<std::string_view> out;
    for (const Field<R>& f : fields) out.push_back(f.name);
    return out;
  }();
  for (const base::JSONMember& m : members) {
    std::optional<std::size_t> index = base::fieldFor(m.name, names);
    if (!index) continue;
    const Field<R>& f = fields[*index];
    Error err = std::visit(
        [&](auto member) { return decodeField(m.value, f.name, record.*member); }, f.member);
    if (err) return err;
  }
  return {};
}

// Decodes a body holding exactly one JSON object; null decodes to nothing.
template <class R, std::size_t N>
Error decodeBody(std::string_view body, R& record, const Field<R> (&fields)[N]) {
  if (base::nestsTooDeep(body)) return Error("JSON nested too deeply");
  // The parser skips a byte order mark at the start of a body.
  if (std::optional<std::vector<base::JSONMember>> members =
          base::objectMembers(base::withoutByteOrderMark(body))) {
    return decodeMembers(*members, record, fields);
  }
  Value top;
  try {
    top = Value::parse(body.begin(), body.end());
  } catch (const std::exception& e) {
    return Error(base::parseErrorText(e));
  }
  if (top.is_null()) return {};
  return Error(std::string("cannot decode ") + typeName(top) + " into an object");
}

}  // namespace

bool isTerminalStatus(std::string_view status) {
  return status == kStatusCompleted || status == kStatusFailed || status == kStatusNeedsReview;
}

base::Value toValue(const JobResponse& job) { return encode(job, kJobFields); }

base::Value toValue(const UsageResponse& usage) { return encode(usage, kUsageFields); }

base::Error decodeRecord(std::string_view body, JobResponse& job) {
  return decodeBody(body, job, kJobFields);
}

base::Error decodeRecord(std::string_view body, UsageResponse& usage) {
  return decodeBody(body, usage, kUsageFields);
}

}  // namespace service
