#include "core/models.hpp"

#include <fmt/format.h>

#include "core/json_record.hpp"

namespace brindlex {

namespace {

using namespace json_record;

constexpr Field<PipelineSecurityWarning> kWarningFields[] = {
    {"file", read_member<PipelineSecurityWarning, &PipelineSecurityWarning::file>, false, false},
    {"line", read_member<PipelineSecurityWarning, &PipelineSecurityWarning::line>, false, false},
    {"code_snippet", read_member<PipelineSecurityWarning, &PipelineSecurityWarning::code_snippet>, false, false},
    {"concern", read_member<PipelineSecurityWarning, &PipelineSecurityWarning::concern>, false, false},
    {"category", read_member<PipelineSecurityWarning, &PipelineSecurityWarning::category>, true, false},
};

Result<void> read_warnings(Pipeline& p, const ojson& v) {
  auto warnings = read_record_list<PipelineSecurityWarning>(v, "struct PipelineSecurityWarning", kWarningFields);
  if (!warnings) return fail(warnings.error());
  p.security_warnings = std::move(*warnings);
  return {};
}

constexpr Field<PipelineSummary> kSummaryFields[] = {
    {"pipeline_id", read_member<PipelineSummary, &PipelineSummary::pipeline_id>, false, false},
    {"name", read_member<PipelineSummary, &PipelineSummary::name>, false, false},
    {"description", read_member<PipelineSummary, &PipelineSummary::description>, false, false},
    {"tools", read_member<PipelineSummary, &PipelineSummary::tools>, false, false},
    {"input_formats", read_member<PipelineSummary, &PipelineSummary::input_formats>, false, false},
    {"output_formats", read_member<PipelineSummary, &PipelineSummary::output_formats>, false, false},
    {"tags", read_member<PipelineSummary, &PipelineSummary::tags>, false, false},
    {"github_url", read_member<PipelineSummary, &PipelineSummary::github_url>, false, false},
    {"author", read_member<PipelineSummary, &PipelineSummary::author>, false, false},
    {"version", read_member<PipelineSummary, &PipelineSummary::version>, false, false},
    {"verified", read_member<PipelineSummary, &PipelineSummary::verified>, false, false},
    {"forked_from", read_member<PipelineSummary, &PipelineSummary::forked_from>, true, false},
    {"created_at", read_member<PipelineSummary, &PipelineSummary::created_at>, true, false},
};

constexpr Field<Pipeline> kPipelineFields[] = {
    {"pipeline_id", read_member<Pipeline, &Pipeline::pipeline_id>, true, false},
    {"name", read_member<Pipeline, &Pipeline::name>, false, false},
    {"description", read_member<Pipeline, &Pipeline::description>, false, false},
    {"tools", read_member<Pipeline, &Pipeline::tools>, false, false},
    {"input_formats", read_member<Pipeline, &Pipeline::input_formats>, false, false},
    {"output_formats", read_member<Pipeline, &Pipeline::output_formats>, false, false},
    {"tags", read_member<Pipeline, &Pipeline::tags>, false, false},
    {"github_url", read_member<Pipeline, &Pipeline::github_url>, false, false},
    {"metadata_json", read_member<Pipeline, &Pipeline::metadata_json>, false, false},
    {"author", read_member<Pipeline, &Pipeline::author>, false, false},
    {"version", read_member<Pipeline, &Pipeline::version>, false, false},
    {"verified", read_member<Pipeline, &Pipeline::verified>, false, false},
    {"forked_from", read_member<Pipeline, &Pipeline::forked_from>, true, false},
    {"security_warnings", read_warnings, true, true},
    {"git_tag", read_member<Pipeline, &Pipeline::git_tag>, true, false},
    {"commit_sha", read_member<Pipeline, &Pipeline::commit_sha>, true, false},
    {"created_at", read_member<Pipeline, &Pipeline::created_at>, true, false},
    {"updated_at", read_member<Pipeline, &Pipeline::updated_at>, true, false},
};

}  // namespace

Result<nlohmann::json> parse_json_value(std::string_view text) {
  auto doc = parse_keep_all(text);
  if (!doc) return fail(doc.error());
  return to_plain(*doc);
}

Result<Pipeline> read_pipeline(std::string_view body) {
  auto doc = parse_keep_all(body);
  if (!doc) return fail(doc.error());
  return read_record<Pipeline>(*doc, "struct Pipeline", kPipelineFields);
}

Result<std::vector<PipelineSummary>> read_pipeline_summaries(std::string_view body) {
  auto doc = parse_keep_all(body);
  if (!doc) return fail(doc.error());
  return read_record_list<PipelineSummary>(*doc, "struct PipelineSummary", kSummaryFields);
}

std::string write_pipeline_summaries(const std::vector<PipelineSummary>& summaries) {
  ojson list = ojson::array();
  for (const auto& s : summaries) {
    ojson o = ojson::object();
    o["pipeline_id"] = s.pipeline_id;
    o["name"] = s.name;
    o["description"] = s.description;
    o["tools"] = s.tools;
    o["input_formats"] = s.input_formats;
    o["output_formats"] = s.output_formats;
    o["tags"] = s.tags;
    o["github_url"] = s.github_url;
    o["author"] = s.author;
    o["version"] = s.version;
    o["verified"] = s.verified;
    if (s.forked_from) o["forked_from"] = *s.forked_from;
    if (s.created_at) o["created_at"] = *s.created_at;
    list.push_back(std::move(o));
  }
  // Texts built elsewhere may hold invalid UTF-8; writing must not fail on them.
  return list.dump(2, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace brindlex
