#include "mcp/tool_call.h"

#include <map>
#include <set>

#include "base/paths.h"
#include "base/strings.h"
#include "mcp/catalogue.h"
#include "mcp/raw_json.h"
#include "service/download.h"
#include "service/jobs.h"
#include "service/records.h"
#include "service/submit.h"

namespace mcp {
namespace {

using base::Error;
using base::Result;
using base::Value;

using Arguments = std::map<std::string, std::string>;

// The arguments as name/value texts; a null value reads as the empty string and a repeated
// name keeps its later value.
Result<Arguments> readArguments(std::string_view raw) {
  Arguments args;
  if (raw.empty() || raw == "null") return args;
  std::optional<std::vector<RawMember>> members = objectMembers(raw);
  if (!members) return Error("tool arguments must be an object of strings");
  for (const RawMember& member : *members) {
    if (member.value == "null") {
      args[member.name].clear();
    } else if (member.value.front() == '"') {
      args[member.name] = decodeString(member.value);
    } else {
      return Error("tool arguments must be an object of strings");
    }
  }
  return args;
}

// The argument names that the named tool's input schema declares.
std::set<std::string> acceptedNames(const std::string& name) {
  std::set<std::string> names;
  for (const McpTool& tool : pdfTools()) {
    if (tool.Name != name) continue;
    for (const auto& [key, property] : tool.InputSchema["properties"].items()) names.insert(key);
  }
  return names;
}

std::string argument(const Arguments& args, const std::string& name) {
  auto it = args.find(name);
  return it == args.end() ? std::string() : it->second;
}

Result<Value> jobValue(const Result<service::JobResponse>& job) {
  if (!job) return job.error();
  return service::toValue(*job);
}

Result<Value> submitPDF(const platform::Context& ctx, const base::Config& config,
                        const Arguments& args) {
  std::string filePath = base::trimSpace(argument(args, "file_path"));
  std::string url = base::trimSpace(argument(args, "url"));
  if (filePath.empty() == url.empty()) return Error("provide exactly one of file_path or url");
  if (!url.empty()) return jobValue(service::submitURL(ctx, config, url));
  if (!base::isAbsPath(filePath)) return Error("file_path must be an absolute local path");
  return jobValue(service::submitJob(ctx, config, filePath));
}

Result<Value> downloadPDF(const platform::Context& ctx, const base::Config& config,
                          const Arguments& args) {
  std::string jobID = argument(args, "job_id");
  std::string outputPath = argument(args, "output_path");
  if (outputPath.empty()) return Error("output_path is required");
  if (!base::isAbsPath(outputPath)) return Error("output_path must be an absolute local path");
  Result<service::JobResponse> job = service::getJobStatus(ctx, config, jobID);
  if (!job) return job.error();
  if (job->Status != service::kStatusCompleted && job->Status != service::kStatusNeedsReview) {
    return Error("job has no terminal PDF artifact");
  }
  if (Error err = service::downloadPDF(ctx, config, jobID, outputPath)) return err;
  return base::sortedObject({{"job_id", jobID},
                             {"output_path", outputPath},
                             {"status", job->Status},
                             {"credit_returned", job->Status == service::kStatusNeedsReview}});
}

}  // namespace

Result<Value> toolCall(const platform::Context& ctx, const base::Config& config,
                       const std::string& name, std::string_view rawArguments) {
  Result<Arguments> args = readArguments(rawArguments);
  if (!args) return args.error();
  std::set<std::string> accepted = acceptedNames(name);
  for (const auto& [key, value] : *args) {
    if (accepted.count(key) == 0) return Error("unexpected argument " + base::quoted(key));
  }
  if (name == "submit_pdf") return submitPDF(ctx, config, *args);
  if (name == "get_pdf_job") {
    return jobValue(service::getJobStatus(ctx, config, argument(*args, "job_id")));
  }
  if (name == "retry_pdf_job") {
    return jobValue(service::retryJob(ctx, config, argument(*args, "job_id")));
  }
  if (name == "get_pdf_usage") {
    Result<service::UsageResponse> usage = service::getUsage(ctx, config);
    if (!usage) return usage.error();
    return service::toValue(*usage);
  }
  if (name == "download_pdf") return downloadPDF(ctx, config, *args);
  return Error("unknown PDF tool");
}

}  // namespace mcp
