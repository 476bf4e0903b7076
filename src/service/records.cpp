#include "service/records.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace service {
namespace {

using base::Error;
using base::Value;
using Members = std::vector<std::pair<std::string, Value>>;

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

Error mismatch(const Value& v, const char* name, const char* want) {
  return Error(std::string("cannot decode ") + typeName(v) + " into \"" + name + "\" of type " +
               want);
}

// Parses a body holding exactly one JSON value. An object's members come back in the order
// received, repeated names included; null comes back as no members with *isNull set.
Error parseMembers(std::string_view body, Members& members, bool* isNull) {
  if (base::nestsTooDeep(body)) return Error("JSON nested too deeply");
  bool topObject = false;
  std::string key;
  Value top;
  try {
    top = Value::parse(body.begin(), body.end(),
                       [&](int depth, Value::parse_event_t event, Value& parsed) {
                         if (depth == 0 && event == Value::parse_event_t::object_start) {
                           topObject = true;
                         }
                         if (!topObject || depth != 1) return true;
                         switch (event) {
                           case Value::parse_event_t::key:
                             key = parsed.get<std::string>();
                             return true;
                           case Value::parse_event_t::value:
                           case Value::parse_event_t::object_end:
                           case Value::parse_event_t::array_end:
                             members.emplace_back(key, std::move(parsed));
                             return false;  // kept in `members`, not in the tree
                           default:
                             return true;
                         }
                       });
  } catch (const std::exception& e) {
    return Error(base::parseErrorText(e));
  }
  *isNull = top.is_null() && !topObject;
  if (!topObject && !*isNull) {
    return Error(std::string("cannot decode ") + typeName(top) + " into an object");
  }
  return {};
}

// A record field: its JSON name and how a member's value is stored into it.
struct Field {
  const char* name;
  std::function<Error(const Value&)> set;
};

Field text(const char* name, std::string& field) {
  return {name, [name, &field](const Value& v) -> Error {
            if (v.is_null()) {
              field.clear();
            } else if (v.is_string()) {
              field = v.get<std::string>();
            } else {
              return mismatch(v, name, "string");
            }
            return {};
          }};
}

Field optionalText(const char* name, std::optional<std::string>& field) {
  return {name, [name, &field](const Value& v) -> Error {
            if (v.is_null()) {
              field.reset();
            } else if (v.is_string()) {
              field = v.get<std::string>();
            } else {
              return mismatch(v, name, "string");
            }
            return {};
          }};
}

Field integer(const char* name, std::int64_t& field) {
  return {name, [name, &field](const Value& v) -> Error {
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
          }};
}

Field boolean(const char* name, bool& field) {
  return {name, [name, &field](const Value& v) -> Error {
            if (v.is_null()) {
              field = false;
            } else if (v.is_boolean()) {
              field = v.get<bool>();
            } else {
              return mismatch(v, name, "boolean");
            }
            return {};
          }};
}

Field raw(const char* name, std::optional<Value>& field) {
  return {name, [&field](const Value& v) -> Error {
            field = v;
            return {};
          }};
}

// Stores each member into the field it names: an exact match first, else one that differs
// only in letter case; members of no field are skipped.
Error decodeMembers(const Members& members, const std::vector<Field>& fields) {
  for (const auto& [key, value] : members) {
    const Field* target = nullptr;
    for (const Field& f : fields) {
      if (key == f.name) {
        target = &f;
        break;
      }
    }
    if (target == nullptr) {
      for (const Field& f : fields) {
        if (base::equalFold(key, f.name)) {
          target = &f;
          break;
        }
      }
    }
    if (target == nullptr) continue;
    if (Error err = target->set(value)) return err;
  }
  return {};
}

Field standardDocument(const char* name, StandardDocument& doc) {
  return {name, [name, &doc](const Value& v) -> Error {
            if (v.is_null()) {
              doc = StandardDocument{};
              return {};
            }
            if (!v.is_object()) return mismatch(v, name, "object");
            Members members;
            for (const auto& [key, item] : v.items()) members.emplace_back(key, item);
            return decodeMembers(
                members, {integer("max_pages", doc.MaxPages), integer("max_bytes", doc.MaxBytes)});
          }};
}

Error decodeBody(std::string_view body, const std::vector<Field>& fields) {
  Members members;
  bool isNull = false;
  if (Error err = parseMembers(body, members, &isNull)) return err;
  return decodeMembers(members, fields);
}

}  // namespace

bool isTerminalStatus(std::string_view status) {
  return status == kStatusCompleted || status == kStatusFailed || status == kStatusNeedsReview;
}

base::Value toValue(const JobResponse& job) {
  Value v = Value::object();
  v["job_id"] = job.JobID;
  v["status"] = job.Status;
  if (!job.OriginalFilename.empty()) v["original_filename"] = job.OriginalFilename;
  if (job.Pages != 0) v["pages"] = job.Pages;
  if (!job.Error.empty()) v["error"] = job.Error;
  if (!job.StatusURL.empty()) v["status_url"] = job.StatusURL;
  if (!job.DownloadURL.empty()) v["download_url"] = job.DownloadURL;
  if (!job.RetryURL.empty()) v["retry_url"] = job.RetryURL;
  v["retry_available"] = job.RetryAvailable;
  if (!job.ArtifactKind.empty()) v["artifact_kind"] = job.ArtifactKind;
  if (job.Verification) v["verification"] = *job.Verification;
  if (job.Cost) v["cost"] = *job.Cost;
  if (job.Processing) v["processing"] = *job.Processing;
  return v;
}

base::Value toValue(const UsageResponse& usage) {
  Value v = Value::object();
  v["pricing_model"] = usage.PricingModel;
  v["annual_remaining"] = usage.AnnualRemaining;
  v["purchased_remaining"] = usage.PurchasedRemaining;
  v["available_documents"] = usage.AvailableDocuments;
  v["annual_term_end"] = usage.AnnualTermEnd ? Value(*usage.AnnualTermEnd) : Value(nullptr);
  Value doc = Value::object();
  doc["max_pages"] = usage.Standard.MaxPages;
  doc["max_bytes"] = usage.Standard.MaxBytes;
  v["standard_document"] = std::move(doc);
  v["automatic_overage_charges"] = usage.AutomaticOverageCharges;
  return v;
}

base::Error decodeRecord(std::string_view body, JobResponse& job) {
  return decodeBody(body, {
                              text("job_id", job.JobID),
                              text("status", job.Status),
                              text("original_filename", job.OriginalFilename),
                              integer("pages", job.Pages),
                              text("error", job.Error),
                              text("status_url", job.StatusURL),
                              text("download_url", job.DownloadURL),
                              text("retry_url", job.RetryURL),
                              boolean("retry_available", job.RetryAvailable),
                              text("artifact_kind", job.ArtifactKind),
                              raw("verification", job.Verification),
                              raw("cost", job.Cost),
                              raw("processing", job.Processing),
                          });
}

base::Error decodeRecord(std::string_view body, UsageResponse& usage) {
  return decodeBody(body, {
                              text("pricing_model", usage.PricingModel),
                              integer("annual_remaining", usage.AnnualRemaining),
                              integer("purchased_remaining", usage.PurchasedRemaining),
                              integer("available_documents", usage.AvailableDocuments),
                              optionalText("annual_term_end", usage.AnnualTermEnd),
                              standardDocument("standard_document", usage.Standard),
                              boolean("automatic_overage_charges", usage.AutomaticOverageCharges),
                          });
}

}  // namespace service
