/*
 * Keeps a simulated document remediation service in memory: a submission reserves one credit and
 * becomes a job whose ending is already fixed by words in its file name or URL. No thread or timer
 * moves jobs along. The calls that look at a job settle it first, by elapsed time or by a count of
 * status reads, and finishing it makes the artifact or gives the credit back, as the outcome
 * requires. Jobs and balances share one mutex, taken by the public calls and create(). The other
 * private helpers that touch them expect it held and must not lock again.
 */
#include "jobs.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "pdf.h"

namespace sandbox {

namespace {

// Both suffixes are PDF comments on lines of their own, so the input's bytes stay unchanged at the
// front of the artifact.
constexpr const char* kCompletedSuffix = "\n% remediated by tagmend-sandbox\n";
constexpr const char* kReviewSuffix = "\n% review copy from tagmend-sandbox: needs human review\n";
constexpr const char* kLockedMessage = "The document is password-protected: it could not be opened";
constexpr const char* kFailedMessage =
    "The document could not be remediated: its structure is damaged";

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

nlohmann::json error(std::string message) { return {{"error", std::move(message)}}; }

// "reads-" followed by at least one decimal digit.
std::optional<int64_t> processingReads(const std::string& text) {
  // A "reads-" without digits is passed over, so "reads-x-reads-3" gives 3. The text must already
  // be in lower case.
  for (size_t at = text.find("reads-"); at != std::string::npos; at = text.find("reads-", at + 1)) {
    size_t digits = at + 6;
    size_t end = digits;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == digits) continue;
    int64_t n = 0;
    // Stops taking digits once n reaches 1,000,000,000, which keeps it far from overflow:
    // "reads-12345678901" gives 1234567890.
    for (size_t i = digits; i < end && n < 1'000'000'000; ++i) n = n * 10 + (text[i] - '0');
    return n;
  }
  return std::nullopt;
}

// The last path segment of a URL, without query and fragment, or "document.pdf".
std::string urlFilename(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  size_t scheme = path.find("://");
  if (scheme != std::string::npos) {
    size_t slash = path.find('/', scheme + 3);
    // A URL of only a host gets an empty path; otherwise the host would become the file name.
    path = slash == std::string::npos ? "" : path.substr(slash);
  }
  // Without a slash, find_last_of gives npos and adding 1 wraps to 0, which keeps the whole path.
  std::string name = path.substr(path.find_last_of('/') + 1);
  return name.empty() ? "document.pdf" : name;
}

}  // namespace

OutcomeRule outcomeFor(std::string_view nameOrURL) {
  const std::string text = lower(nameOrURL);
  OutcomeRule rule;
  rule.processingReads = processingReads(text);
  // The first match wins, so a word that contains another must come before it: "fail-silent" after
  // "fail" would never be chosen. A name with both "review" and "fail" ends in review.
  const std::pair<const char*, Outcome> words[] = {
      {"review-noartifact", Outcome::ReviewNoArtifact},
      {"fail-silent", Outcome::FailedSilent},
      {"wrongcase", Outcome::WrongCase},
      {"review", Outcome::Review},
      {"stuck", Outcome::Stuck},
      {"fail", Outcome::Failed},
  };
  for (const auto& [word, outcome] : words) {
    if (text.find(word) != std::string::npos) {
      rule.outcome = outcome;
      break;
    }
  }
  return rule;
}

JobStore::JobStore(std::string basePath, std::chrono::milliseconds jobTime, int64_t annualCredits,
                   int64_t maxPages)
    : basePath_(std::move(basePath)),
      jobTime_(jobTime),
      maxPages_(maxPages),
      annual_(annualCredits) {}

Reply JobStore::submitUpload(std::string filename, std::string bytes) {
  // Reading happens before create() takes the lock, so a large upload does not hold up other
  // calls.
  const Reading reading = readPDF(bytes);
  if (reading.readable && reading.pages > maxPages_) {
    return {422,
            error("document has " + std::to_string(reading.pages) +
                  " pages; the standard document takes at most " + std::to_string(maxPages_)),
            nullptr};
  }
  // A needed password replaces this rule whole, including any "reads-N", so even a locked
  // "stuck.pdf" fails once jobTime_ has passed.
  OutcomeRule rule = outcomeFor(filename);
  // A document no one can open without its password cannot be remediated.
  if (reading.needsPassword) rule = {Outcome::Failed, std::nullopt};
  const int64_t pages = pagesOf(reading, bytes);
  return create(std::move(filename), std::move(bytes), rule, pages, reading.needsPassword);
}

Reply JobStore::submitURL(const std::string& url) {
  // Nothing is fetched. The whole URL is searched for reserved words, so one in the host or query
  // counts although the file name leaves it out.
  return create(urlFilename(url), onePagePDF("Fetched from the submitted URL"), outcomeFor(url), 1);
}

Reply JobStore::create(std::string filename, std::string input, OutcomeRule rule, int64_t pages,
                       bool locked) {
  std::lock_guard lock(mutex_);
  std::optional<Pool> pool = reserveCredit();
  if (!pool) return {402, error("no document credits available"), nullptr};
  Job job;
  job.id = newID();
  job.originalFilename = std::move(filename);
  job.pages = pages;
  job.input = std::move(input);
  job.rule = rule;
  job.locked = locked;
  job.startedAt = Clock::now();
  job.pool = *pool;
  // The key is copied from job.id before the assignment moves the job's contents.
  Job& stored = jobs_[job.id] = std::move(job);
  return {202, record(stored, "queued"), nullptr};
}

Reply JobStore::read(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return {404, error("job not found"), nullptr};
  Job& job = it->second;
  if (!job.finished) {
    // Tested before the read count, so a name with both "stuck" and "reads-2" never ends.
    if (job.rule.outcome == Outcome::Stuck) return {200, record(job, "processing"), nullptr};
    if (job.rule.processingReads) {
      // With "reads-2", the first two reads report "processing" and the third finishes the job and
      // reports its end.
      if (job.readsSeen < *job.rule.processingReads) {
        ++job.readsSeen;
        return {200, record(job, "processing"), nullptr};
      }
      finish(job);
    } else {
      settleByTime(job);
    }
  }
  return {200, record(job, job.finished ? finalStatus(job) : "processing"), nullptr};
}

Reply JobStore::retry(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return {404, error("job not found"), nullptr};
  Job& job = it->second;
  // Lets a job whose time is up be retried without a status read in between. A "reads-N" job stays
  // ineligible until read() has finished it.
  settleByTime(job);
  bool eligible = job.finished && job.creditReturned;
  if (!eligible) return {409, error("job is not eligible for retry"), nullptr};
  // Reserved before any field is reset, so a 402 leaves the finished job as it was.
  std::optional<Pool> pool = reserveCredit();
  if (!pool) return {402, error("no document credits available"), nullptr};
  // The new credit may come from the other pool, and a later return must go there. The rule stays,
  // so the retry ends the same way.
  job.pool = *pool;
  job.finished = false;
  job.creditReturned = false;
  job.artifact.reset();
  job.readsSeen = 0;
  job.startedAt = Clock::now();
  ++job.attempt;
  return {202, record(job, "queued"), nullptr};
}

Reply JobStore::artifact(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return {404, error("job not found"), nullptr};
  Job& job = it->second;
  settleByTime(job);
  if (!job.artifact) return {409, error("job has no artifact"), nullptr};
  // Shares ownership of the bytes, so a retry that resets the job's artifact does not disturb this
  // reply.
  return {200, nullptr, job.artifact};
}

Reply JobStore::usage() {
  std::lock_guard lock(mutex_);
  // Credits due back from jobs whose time has passed must be returned before the balances are
  // read.
  for (auto& [id, job] : jobs_) settleByTime(job);
  nlohmann::json body = {
      {"pricing_model", "annual_plus_purchased"},
      {"annual_remaining", annual_},
      {"purchased_remaining", purchased_},
      {"available_documents", annual_ + purchased_},
      {"annual_term_end", "2027-12-31"},
      {"standard_document", {{"max_pages", maxPages_}, {"max_bytes", 26214400}}},
      {"automatic_overage_charges", false},
  };
  return {200, body, nullptr};
}

std::optional<JobStore::Pool> JobStore::reserveCredit() {
  if (annual_ > 0) {
    --annual_;
    return Pool::Annual;
  }
  if (purchased_ > 0) {
    --purchased_;
    return Pool::Purchased;
  }
  return std::nullopt;
}

// Jobs whose end is counted in status reads, and stuck jobs, never end by time alone.
void JobStore::settleByTime(Job& job) {
  // The finished check also keeps a credit from being returned twice.
  if (job.finished || job.rule.outcome == Outcome::Stuck || job.rule.processingReads) return;
  if (Clock::now() - job.startedAt >= jobTime_) finish(job);
}

// Call only on an unfinished job, with the mutex held: each call may add a credit.
void JobStore::finish(Job& job) {
  job.finished = true;
  switch (job.rule.outcome) {
    case Outcome::Completed:
    case Outcome::WrongCase:
      job.artifact = std::make_shared<const std::string>(job.input + kCompletedSuffix);
      break;
    case Outcome::Review:
      job.artifact = std::make_shared<const std::string>(job.input + kReviewSuffix);
      // A review leaves a copy to download and also returns the credit, so such a job can be
      // retried.
      [[fallthrough]];
    case Outcome::ReviewNoArtifact:
    case Outcome::Failed:
    case Outcome::FailedSilent:
      job.creditReturned = true;
      (job.pool == Pool::Annual ? annual_ : purchased_) += 1;
      break;
    case Outcome::Stuck:
      break;
  }
}

std::string JobStore::finalStatus(const Job& job) const {
  switch (job.rule.outcome) {
    case Outcome::Failed:
    case Outcome::FailedSilent:
      return "failed";
    case Outcome::Review:
    case Outcome::ReviewNoArtifact:
      return "needs_human_review";
    case Outcome::WrongCase:
      return "Completed";
    case Outcome::Stuck:
      return "processing";
    case Outcome::Completed:
      break;
  }
  return "completed";
}

std::string JobStore::newID() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string id;
  // Checking for a duplicate holds only while the caller keeps the lock until the job is inserted.
  do {
    static const char kHex[] = "0123456789abcdef";
    id = "job_";
    uint64_t bits = random();
    // Takes four bits at a time from the top: shifts 60, 56, down to 0 give 16 hex digits.
    for (int i = 0; i < 16; ++i) id += kHex[(bits >> (60 - 4 * i)) & 0xf];
  } while (jobs_.count(id));
  return id;
}

// The status is passed in because "queued" is not stored in the job; the remaining fields follow
// from its state.
nlohmann::json JobStore::record(const Job& job, const std::string& status) const {
  const std::string jobURL = basePath_ + "/jobs/" + job.id;
  bool retryAvailable = job.finished && job.creditReturned;
  nlohmann::json out = {
      {"job_id", job.id},   {"status", status},     {"original_filename", job.originalFilename},
      {"pages", job.pages}, {"status_url", jobURL},
  };
  if (job.artifact) out["download_url"] = jobURL + "/pdf";
  if (retryAvailable) out["retry_url"] = jobURL + "/retry";
  out["retry_available"] = retryAvailable;
  if (job.finished) {
    bool review = job.rule.outcome == Outcome::Review;
    if (job.artifact) out["artifact_kind"] = review ? "review_pdf" : "remediated_pdf";
    // Three pages give 10 + 4 * 3 = 22 passed checks; a review reports 20 passed and 2 failed.
    int64_t checks = 10 + 4 * job.pages;
    if (job.rule.outcome == Outcome::Completed || job.rule.outcome == Outcome::WrongCase) {
      out["verification"] = {{"standard", "PDF/UA-1"}, {"checks_passed", checks}};
    } else if (review || job.rule.outcome == Outcome::ReviewNoArtifact) {
      out["verification"] = {
          {"standard", "PDF/UA-1"}, {"checks_passed", checks - 2}, {"checks_failed", 2}};
    }
    // FailedSilent gets neither an error nor a verification, leaving the status as the sign of
    // failure.
    if (job.rule.outcome == Outcome::Failed)
      out["error"] = job.locked ? kLockedMessage : kFailedMessage;
  }
  out["cost"] = {{"credits_reserved", 1}, {"credits_returned", job.creditReturned ? 1 : 0}};
  out["processing"] = {{"engine", "sandbox"}, {"attempt", job.attempt}};
  return out;
}

}  // namespace sandbox
