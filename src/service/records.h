#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace service {

// The records of the service's replies. Each field's JSON name and whether it is left out
// when empty are written once, in the record's table in records.cpp, which drives both
// decoding and encoding.

// A job as the service reports it.
struct JobResponse {
  std::string JobID;
  std::string Status;
  std::string OriginalFilename;
  std::int64_t Pages = 0;
  std::string Error;
  std::string StatusURL;
  std::string DownloadURL;
  std::string RetryURL;
  bool RetryAvailable = false;
  std::string ArtifactKind;
  // Raw JSON members, kept as received (null included); absent when not received.
  std::optional<base::Value> Verification;
  std::optional<base::Value> Cost;
  std::optional<base::Value> Processing;
};

struct StandardDocument {
  std::int64_t MaxPages = 0;
  std::int64_t MaxBytes = 0;
};

// The organization's balances and limits.
struct UsageResponse {
  std::string PricingModel;
  std::int64_t AnnualRemaining = 0;
  std::int64_t PurchasedRemaining = 0;
  std::int64_t AvailableDocuments = 0;
  std::optional<std::string> AnnualTermEnd;  // none when the service sends null
  StandardDocument Standard;
  bool AutomaticOverageCharges = false;
};

inline constexpr const char* kStatusCompleted = "completed";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusNeedsReview = "needs_human_review";

// Whether the status is one of the three final ones, compared byte for byte.
bool isTerminalStatus(std::string_view status);

// The records in declaration order under their JSON names, with their omission rules.
base::Value toValue(const JobResponse& job);
base::Value toValue(const UsageResponse& usage);

// The record as a value to print or return, or its error.
template <class Record>
base::Result<base::Value> toValue(const base::Result<Record>& record) {
  if (!record) return record.error();
  return toValue(*record);
}

// Decodes a reply body holding exactly one JSON object (or null, which fills nothing) into
// the record: members matched to fields by base::fieldFor, the later of a repeated member
// counting; unknown members skipped; null leaves a field empty; a member of the wrong type
// fails. Fails with the decoder's message.
base::Error decodeRecord(std::string_view body, JobResponse& job);
base::Error decodeRecord(std::string_view body, UsageResponse& usage);

}  // namespace service
