#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace service {

// A job as the service reports it.
struct JobResponse {
  std::string JobID;             // "job_id"
  std::string Status;            // "status"
  std::string OriginalFilename;  // "original_filename", left out when empty
  std::int64_t Pages = 0;        // "pages", left out when zero
  std::string Error;             // "error", left out when empty
  std::string StatusURL;         // "status_url", left out when empty
  std::string DownloadURL;       // "download_url", left out when empty
  std::string RetryURL;          // "retry_url", left out when empty
  bool RetryAvailable = false;   // "retry_available"
  std::string ArtifactKind;      // "artifact_kind", left out when empty
  // Raw JSON members, kept as received (null included); left out when absent.
  std::optional<base::Value> Verification;  // "verification"
  std::optional<base::Value> Cost;          // "cost"
  std::optional<base::Value> Processing;    // "processing"
};

struct StandardDocument {
  std::int64_t MaxPages = 0;  // "max_pages"
  std::int64_t MaxBytes = 0;  // "max_bytes"
};

// The organization's balances and limits; every field is always encoded.
struct UsageResponse {
  std::string PricingModel;                  // "pricing_model"
  std::int64_t AnnualRemaining = 0;          // "annual_remaining"
  std::int64_t PurchasedRemaining = 0;       // "purchased_remaining"
  std::int64_t AvailableDocuments = 0;       // "available_documents"
  std::optional<std::string> AnnualTermEnd;  // "annual_term_end", null when none
  StandardDocument Standard;                 // "standard_document"
  bool AutomaticOverageCharges = false;      // "automatic_overage_charges"
};

inline constexpr const char* kStatusCompleted = "completed";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusNeedsReview = "needs_human_review";

// Whether the status is one of the three final ones, compared byte for byte.
bool isTerminalStatus(std::string_view status);

// The records in declaration order under their JSON names, with their omission rules.
base::Value toValue(const JobResponse& job);
base::Value toValue(const UsageResponse& usage);

// Decodes a reply body holding exactly one JSON object into the record: members matched
// exactly, else without letter case; unknown members skipped; a later duplicate wins; null
// leaves a field empty; a member of the wrong type fails. Fails with the decoder's message.
base::Error decodeRecord(std::string_view body, JobResponse& job);
base::Error decodeRecord(std::string_view body, UsageResponse& usage);

}  // namespace service
