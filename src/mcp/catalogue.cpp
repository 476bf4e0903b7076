#include "mcp/catalogue.h"

#include <utility>

namespace mcp {
namespace {

using base::Value;

// A property schema: a string argument with its description.
Value stringProperty(const char* description) {
  return base::sortedObject({{"type", "string"}, {"description", description}});
}

// An input schema that accepts only the given properties.
Value schema(Value properties, std::vector<std::string> required) {
  Value names = Value::array();
  for (std::string& name : required) names.push_back(std::move(name));
  return base::sortedObject({{"type", "object"},
                             {"properties", std::move(properties)},
                             {"required", std::move(names)},
                             {"additionalProperties", false}});
}

// The object with one more member, members kept sorted.
Value withMember(const Value& object, std::string name, Value value) {
  std::vector<std::pair<std::string, Value>> members;
  for (const auto& [key, item] : object.items()) members.emplace_back(key, item);
  members.emplace_back(std::move(name), std::move(value));
  return base::sortedObject(std::move(members));
}

enum class Hints { ReadOnly, Spending, Download };

Value annotations(Hints hints) {
  return base::sortedObject({{"readOnlyHint", hints == Hints::ReadOnly},
                             {"destructiveHint", hints == Hints::Spending},
                             {"idempotentHint", hints == Hints::ReadOnly},
                             {"openWorldHint", true}});
}

struct Entry {
  const char* name;
  const char* description;
  Hints hints;
};

constexpr Entry kEntries[] = {
    {"submit_pdf",
     "Submit one PDF, reserving one organization document credit. Returns a durable job "
     "immediately; choose file_path OR url.",
     Hints::Spending},
    {"get_pdf_job",
     "Get PDF processing/review status, validation evidence, credit settlement and retry "
     "availability.",
     Hints::ReadOnly},
    {"retry_pdf_job",
     "Explicitly retry eligible failed/review work from its frozen input, reserving one "
     "returned organization credit.",
     Hints::Spending},
    {"get_pdf_usage",
     "Read annual and purchased organization document balances and standard document limits.",
     Hints::ReadOnly},
    {"download_pdf",
     "Download an accepted PDF or a clearly labeled review artifact to an explicit local "
     "output path. Refuses to overwrite files.",
     Hints::Download},
};

Value inputSchema(std::string_view name) {
  if (name == "submit_pdf") {
    Value submit = schema(
        base::sortedObject(
            {{"file_path", stringProperty("Absolute local PDF path, up to 25 MB and 25 pages")},
             {"url", stringProperty("Public HTTP(S) PDF URL; use instead of file_path")}}),
        {});
    return withMember(submit, "oneOf",
                      Value::array({base::sortedObject({{"required", Value::array({"file_path"})}}),
                                    base::sortedObject({{"required", Value::array({"url"})}})}));
  }
  if (name == "get_pdf_job") {
    return schema(base::sortedObject({{"job_id", stringProperty("Job ID returned by submit_pdf")}}),
                  {"job_id"});
  }
  if (name == "retry_pdf_job") {
    return schema(base::sortedObject({{"job_id", stringProperty("Eligible failed/review job ID")}}),
                  {"job_id"});
  }
  if (name == "download_pdf") {
    return schema(base::sortedObject(
                      {{"job_id", stringProperty("Completed or needs_human_review job ID")},
                       {"output_path", stringProperty("Absolute path for a new local PDF file")}}),
                  {"job_id", "output_path"});
  }
  return schema(Value::object(), {});  // get_pdf_usage takes no arguments
}

}  // namespace

Value toValue(const McpTool& tool) {
  Value entry = Value::object();
  entry["name"] = tool.Name;
  entry["description"] = tool.Description;
  entry["inputSchema"] = tool.InputSchema;
  entry["annotations"] = tool.Annotations;
  return entry;
}

std::vector<McpTool> pdfTools() {
  std::vector<McpTool> tools;
  for (const Entry& entry : kEntries) {
    tools.push_back(
        {entry.name, entry.description, inputSchema(entry.name), annotations(entry.hints)});
  }
  return tools;
}

}  // namespace mcp
