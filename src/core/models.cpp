/*
 * Turns registry JSON into records and writes pipeline summaries back as JSON, driven by constant
 * tables that tie JSON keys to members. A record reader first parses the text, then hands the
 * document to the json_record helpers with the table for its type; an error from either step is
 * passed on as it is. The summary table serves both reading and writing, so a change to it affects
 * both directions. Full pipelines are only read here.
 */
#include "core/models.hpp"

#include <fmt/format.h>

#include "base/json_record.hpp"

namespace brindlex {

namespace {

using namespace json_record;

// A key must be present unless marked Presence::Optional, so a warning without category loads but
// one without line does not.
constexpr Field<PipelineSecurityWarning> kWarningFields[] = {
    field<&PipelineSecurityWarning::file>("file"),
    field<&PipelineSecurityWarning::line>("line"),
    field<&PipelineSecurityWarning::code_snippet>("code_snippet"),
    field<&PipelineSecurityWarning::concern>("concern"),
    field<&PipelineSecurityWarning::category>("category", Presence::Optional),
};

// Reads into a local result first, so a bad warning fails the whole pipeline and leaves
// p.security_warnings as it was.
Result<void> read_warnings(Pipeline& p, const ojson& v) {
  auto warnings = read_record_list<PipelineSecurityWarning>(v, "struct PipelineSecurityWarning", kWarningFields);
  if (!warnings) return fail(warnings.error());
  p.security_warnings = std::move(*warnings);
  return {};
}

// The list answers leave out a fork source and a creation time they do not know.
constexpr Field<PipelineSummary> kSummaryFields[] = {
    field<&PipelineSummary::pipeline_id>("pipeline_id"),
    field<&PipelineSummary::name>("name"),
    field<&PipelineSummary::description>("description"),
    field<&PipelineSummary::tools>("tools"),
    field<&PipelineSummary::input_formats>("input_formats"),
    field<&PipelineSummary::output_formats>("output_formats"),
    field<&PipelineSummary::tags>("tags"),
    field<&PipelineSummary::github_url>("github_url"),
    field<&PipelineSummary::author>("author"),
    field<&PipelineSummary::version>("version"),
    field<&PipelineSummary::verified>("verified"),
    field<&PipelineSummary::forked_from, Absent::Omit>("forked_from", Presence::Optional),
    field<&PipelineSummary::created_at, Absent::Omit>("created_at", Presence::Optional),
};

// pipeline_id may be missing here, while a summary must have it. Two rows are spelled out by hand:
// metadata_json is read straight into its member, and security_warnings needs read_warnings
// because its elements are records with their own table.
constexpr Field<Pipeline> kPipelineFields[] = {
    field<&Pipeline::pipeline_id>("pipeline_id", Presence::Optional),
    field<&Pipeline::name>("name"),
    field<&Pipeline::description>("description"),
    field<&Pipeline::tools>("tools"),
    field<&Pipeline::input_formats>("input_formats"),
    field<&Pipeline::output_formats>("output_formats"),
    field<&Pipeline::tags>("tags"),
    field<&Pipeline::github_url>("github_url"),
    {"metadata_json", read_member<Pipeline, &Pipeline::metadata_json>, false, false},
    field<&Pipeline::author>("author"),
    field<&Pipeline::version>("version"),
    field<&Pipeline::verified>("verified"),
    field<&Pipeline::forked_from>("forked_from", Presence::Optional),
    {"security_warnings", read_warnings, true, true},
    field<&Pipeline::git_tag>("git_tag", Presence::Optional),
    field<&Pipeline::commit_sha>("commit_sha", Presence::Optional),
    field<&Pipeline::created_at>("created_at", Presence::Optional),
    field<&Pipeline::updated_at>("updated_at", Presence::Optional),
};

}  // namespace

// The conversion to plain JSON is what settles repeated keys; the record readers work on the
// unconverted document, where repeats can still be reported.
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
  // Texts built elsewhere may hold invalid UTF-8; writing must not fail on them.
  return write_record_list<PipelineSummary>(summaries, kSummaryFields).dump(2, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace brindlex
