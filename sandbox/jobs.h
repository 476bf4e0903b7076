#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace sandbox {

// How a job ends, chosen by the reserved words in its file name or URL.
enum class Outcome { Completed, Failed, FailedSilent, Review, ReviewNoArtifact, Stuck, WrongCase };

struct OutcomeRule {
  Outcome outcome = Outcome::Completed;
  // From "reads-N": the number of status reads that report "processing" before the end.
  std::optional<int64_t> processingReads;
};

// Reads the reserved words, case-insensitively, longer words first.
OutcomeRule outcomeFor(std::string_view nameOrURL);

// A reply of the service: HTTP status and JSON body, or the artifact's bytes.
struct Reply {
  int status = 200;
  nlohmann::json body;
  std::shared_ptr<const std::string> pdf;  // set for an artifact download
};

// The service's jobs and document credits. Thread-safe.
class JobStore {
 public:
  using Clock = std::chrono::steady_clock;

  JobStore(std::string basePath, std::chrono::milliseconds jobTime, int64_t annualCredits,
           int64_t maxPages);

  // Creates a job from uploaded bytes; 202 with the record, 422 for a PDF of more pages than
  // the standard document's (nothing reserved), or 402 without credits. A PDF that opens only
  // with a password becomes a job that fails, its credit returned.
  Reply submitUpload(std::string filename, std::string bytes);
  // Creates a job for a document URL; its input is a generated one-page PDF.
  Reply submitURL(const std::string& url);
  // One status read: 200 with the record, or 404.
  Reply read(const std::string& id);
  // 202 with the job queued again, 404, 409 when not eligible, 402 without credits.
  Reply retry(const std::string& id);
  // 200 with the artifact, 404, or 409 when the job has none.
  Reply artifact(const std::string& id);
  // 200 with the balances and document limits.
  Reply usage();

 private:
  enum class Pool { Annual, Purchased };
  struct Job {
    std::string id;
    std::string originalFilename;
    int64_t pages = 1;
    std::string input;
    OutcomeRule rule;
    bool locked = false;  // the upload needs a password: the job fails
    Clock::time_point startedAt;
    int64_t readsSeen = 0;
    int64_t attempt = 1;
    bool finished = false;
    bool creditReturned = false;
    Pool pool = Pool::Annual;
    std::shared_ptr<const std::string> artifact;
  };

  Reply create(std::string filename, std::string input, OutcomeRule rule, int64_t pages,
               bool locked = false);
  std::optional<Pool> reserveCredit();
  void finish(Job& job);
  void settleByTime(Job& job);
  std::string newID();
  nlohmann::json record(const Job& job, const std::string& status) const;
  std::string finalStatus(const Job& job) const;

  const std::string basePath_;
  const std::chrono::milliseconds jobTime_;
  const int64_t maxPages_;
  std::mutex mutex_;
  std::map<std::string, Job> jobs_;
  int64_t annual_;
  int64_t purchased_ = 10;
};

}  // namespace sandbox
