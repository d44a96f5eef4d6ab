/*
 * Checks the parameter records of the tools from two sides: the JSON schema each record publishes,
 * and what comes of reading JSON arguments into it. For the schemas, a hand-kept table of records
 * is compared with golden files in the source tree, and a few named fields are looked at again,
 * one by one. For the reading, each case runs one read and folds its result, value or error, into
 * a single string that is compared whole. The show and opt helpers exist for that string, so a
 * change in their format changes the expected texts too. The tests share no state and run no tool.
 */
#include "support/source_path.hpp"
#include "tools/authoring_tools.hpp"
#include "tools/build_tools.hpp"
#include "tools/cleanup_tools.hpp"
#include "tools/download_pipeline.hpp"
#include "tools/download_tools.hpp"
#include "tools/file_tools.hpp"
#include "tools/input_tools.hpp"
#include "tools/publish_pipeline.hpp"
#include "tools/publish_withdrawal.hpp"
#include "tools/registry_tools.hpp"
#include "tools/result_tools.hpp"
#include "tools/run_tools.hpp"
#include "tools/s3_tools.hpp"
#include "tools/status_tools.hpp"
#include "tools/upload_pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace brindlex {
namespace {

using nlohmann::json;

// Gives the parsed golden schema, or a JSON null when the file cannot be opened. The null equals
// no schema object, so the caller's comparison fails as well, and the loop over the records still
// goes on.
json load_golden(const std::string& record) {
  const std::filesystem::path dir = test::source_path("tests/tools/golden");
  // The record's own name is the file name, so renaming a record means renaming its golden file
  // with it.
  std::filesystem::path p = dir / (record + ".json");
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    // ADD_FAILURE, since the fatal gtest macros return without a value and so do not compile in a
    // function that returns json.
    ADD_FAILURE() << "cannot open " << p;
    return nullptr;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  // Malformed JSON throws here, which ends the whole test, unlike a file that cannot be opened.
  return json::parse(ss.str());
}

// Hides the record type behind plain functions, so that records of different C++ types fit in one
// vector and one loop can check them all. The schema and the field names are worked out only when
// called, the name when the table is built.
struct RecordInfo {
  std::string name;
  std::function<json()> schema;
  std::function<std::vector<std::string>()> field_names;
  std::vector<std::string> declared_order;
};

// Builds the table entry of one record type. What the code declares comes from R::def() and
// input_schema<R>(), while `order` is written by hand in the table. The two must stay independent,
// or the order check would compare a list with itself.
template <class R>
RecordInfo info(std::vector<std::string> order) {
  // The lambdas capture nothing, as the type R is all they need, so an entry can outlive this
  // call.
  return RecordInfo{R::def().name, [] { return *mcp::input_schema<R>(); },
                    [] {
                      // Names are taken in the order in which the record defines its fields, not
                      // sorted.
                      std::vector<std::string> names;
                      for (const auto& f : R::def().fields) names.push_back(f.name);
                      return names;
                    },
                    std::move(order)};
}

// Each entry lists the fields in declared order, optional ones included. A new record needs an
// entry here, a golden file under its name, and both counts of 25 in the schema test raised by
// one.
std::vector<RecordInfo> all_records() {
  return {
      info<DownloadParams>({"pipeline_id", "output_dir", "user_reviewed_warnings"}),
      info<PipelineDirParams>({"pipeline_dir"}),
      info<BuildParams>({"pipeline_dir", "image_name"}),
      info<CheckBuildParams>({"image_name"}),
      info<DryRunParams>({"image_name", "input_dir", "output_dir", "cores", "needs_docker_socket"}),
      info<WriteFileParams>({"path", "content"}),
      info<ShowResultsParams>({"path", "filter", "reference", "pipeline_viewer"}),
      info<DownloadResultsParams>({"remote_path", "local_dir"}),
      info<UploadPipelineParams>({"pipeline_dir", "files", "commit_message", "repo_name", "confirm_overwrite"}),
      info<PublishPipelineParams>({"github_url", "forked_from"}),
      info<UnpublishParams>({"pipeline_id", "scope"}),
      info<SearchParams>({"query"}),
      info<ExecuteParams>({"image_name", "run_name", "input_dir", "cores", "needs_docker_socket"}),
      info<MountS3Params>({"bucket", "prefix"}),
      info<ConfigureInputParams>({"image_name", "descriptions"}),
      info<StatusParams>({"run_name"}),
      info<DeletePipelineParams>({"pipeline_dir", "image_name"}),
      info<CleanupFailedParams>({"image_name", "run_name", "remove_output", "stop_running"}),
      info<CreateSymlinkParams>({"source", "target"}),
      info<RemoveSymlinkParams>({"symlink_path"}),
      info<PrepareInputParams>({"source", "subdir", "filename"}),
      info<CheckDownloadParams>({"filename"}),
      info<RemoveInputParams>({"relative_path"}),
      info<ListFilesParams>({"path"}),
      info<ReadFileParams>({"path", "confirm_read"}),
  };
}

// Compares each record as a whole, so an added, dropped or reworded property fails here even when
// no other test names it.
TEST(ToolParamsSchema, EveryRecordMatchesItsGoldenSchemaWhole) {
  auto records = all_records();
  // Guards against an entry dropped from the table, which would otherwise just leave that record
  // unchecked.
  ASSERT_EQ(records.size(), 25u);
  std::set<std::string> names;
  for (const auto& r : records) {
    SCOPED_TRACE(r.name);
    names.insert(r.name);
    // Field order needs its own check: a json object keeps its keys sorted, so the schema
    // comparison below cannot see two properties that changed places.
    EXPECT_EQ(r.field_names(), r.declared_order);
    json golden = load_golden(r.name);
    json actual = r.schema();
    // Key order does not count in this comparison, but the order inside arrays such as "required"
    // does.
    EXPECT_EQ(actual, golden) << "actual:\n" << actual.dump(2);
    // Every description is published, and none is empty.
    for (const auto& [field, prop] : actual["properties"].items()) {
      // Fatal on purpose: the next line would otherwise try to take a string from a description
      // that is not there.
      ASSERT_TRUE(prop.contains("description")) << field;
      EXPECT_FALSE(prop["description"].get<std::string>().empty()) << field;
    }
  }
  // The set drops duplicates, so two records under one name would give 24 here, although the table
  // still holds 25.
  EXPECT_EQ(names.size(), 25u);
}

// Pins three ways to publish a field that may be left out: nullable with no default, a default of
// null, and a default of an empty object that is not nullable.
TEST(ToolParamsSchema, NamedShapesOfCleanupReadFileAndMount) {
  json cleanup = *mcp::input_schema<CleanupFailedParams>();
  // A braced pair of plain strings becomes a JSON array, so the order of the two names is checked
  // as well.
  EXPECT_EQ(cleanup["required"], json({"image_name", "run_name"}));
  for (const char* f : {"remove_output", "stop_running"}) {
    EXPECT_EQ(cleanup["properties"][f]["type"], "boolean");
    EXPECT_EQ(cleanup["properties"][f]["nullable"], true);
    EXPECT_FALSE(cleanup["properties"][f].contains("default"));
  }
  json read = *mcp::input_schema<ReadFileParams>();
  // This check has to come first. On a json that is not const, operator[] adds a missing key with
  // the value null, so the is_null check below would pass even without a published default.
  ASSERT_TRUE(read["properties"]["confirm_read"].contains("default"));
  EXPECT_TRUE(read["properties"]["confirm_read"]["default"].is_null());
  json mount = *mcp::input_schema<MountS3Params>();
  // With no mandatory field the "required" key is left out altogether, not published as an empty
  // array.
  EXPECT_FALSE(mount.contains("required"));
  json configure = *mcp::input_schema<ConfigureInputParams>();
  // This agrees with the reading cases below: absent descriptions give an empty map, while an
  // explicit null is an error.
  EXPECT_EQ(configure["properties"]["descriptions"]["default"], json::object());
  EXPECT_FALSE(configure["properties"]["descriptions"].contains("nullable"));
}

// Descriptions with embedded quotes, backslashes, line feeds and non-ASCII text, checked byte for
// byte at the places most easily mangled.
TEST(ToolParamsSchema, TrickyDescriptionsKeepTheirBytes) {
  // Takes the schema as const, so a lookup cannot add keys to it. The field and its description
  // must therefore exist.
  auto desc = [](const json& schema, const char* field) {
    return schema["properties"][field]["description"].get<std::string>();
  };
  json prepare = *mcp::input_schema<PrepareInputParams>();
  std::string source = desc(prepare, "source");
  // Each doubled backslash stands for one in the published text, and \n is a real line feed inside
  // the sentence.
  EXPECT_NE(source.find("(e.g. `C:\\Users\\me\\data\\input.fastq`) are accepted and\ntranslated"), std::string::npos);
  // The dash is spelled as its three UTF-8 bytes, so the check does not hang on the encoding of
  // this source. A hex escape takes in every hex digit that follows, and here the space ends it.
  EXPECT_NE(source.find("automatically \xE2\x80\x94 pass them\nthrough"), std::string::npos);
  // Counting the line feeds catches a break lost or added in the parts that the two searches above
  // do not cover.
  EXPECT_EQ(std::count(source.begin(), source.end(), '\n'), 5);
  EXPECT_EQ(desc(prepare, "subdir"), "Subdirectory within pipelines_input to place the file (e.g. \"run-001\"). Optional.");

  json show = *mcp::input_schema<ShowResultsParams>();
  EXPECT_EQ(desc(show, "filter"),
            "Optional filter: \"image\", \"text\", \"genomics\", \"pdf\", \"hdf5\".\nWhen set, only files matching "
            "this type are loaded into the viewer.\nOmit to load all files.");
  std::string reference = desc(show, "reference");
  // Seven breaks over the whole text; the search below then pins one of them, between the end of a
  // line and the list item after it.
  EXPECT_EQ(std::count(reference.begin(), reference.end(), '\n'), 7);
  EXPECT_NE(reference.find("\"rn7\", \"galGal6\"\n- A FASTA filename"), std::string::npos);

  json read = *mcp::input_schema<ReadFileParams>();
  EXPECT_EQ(desc(read, "confirm_read"),
            "Set to true ONLY after the user has explicitly agreed to let you read a\n"
            "file located in the input directory (user-provided data, which may be\n"
            "sensitive). Leave unset otherwise \xE2\x80\x94 if a read is gated the tool returns\n"
            "instructions to ask the user first, and you re-call with this set to true.");

  json upload = *mcp::input_schema<UploadPipelineParams>();
  std::string files = desc(upload, "files");
  EXPECT_EQ(std::count(files.begin(), files.end(), '\n'), 3);
  // A full stop as the last byte shows that no line feed trails the text.
  EXPECT_EQ(files.back(), '.');
  std::string overwrite = desc(upload, "confirm_overwrite");
  EXPECT_EQ(std::count(overwrite.begin(), overwrite.end(), '\n'), 4);

  json mount = *mcp::input_schema<MountS3Params>();
  EXPECT_EQ(desc(mount, "prefix"), "Optional key prefix within the bucket to mount (e.g. \"runs/2024/\").");
}

// ---- reading ----

template <class R>
std::string outcome(const json& args, std::function<std::string(const R&)> show) {
  // The result holds either the record or an error text. The prefix keeps the two apart, so an
  // error can never pass for a value that was read.
  auto r = mcp::read_params<R>(args);
  if (!r) return "error: " + r.error();
  // Cases that expect an error pass nullptr for `show`; should such a read succeed, the bare "ok"
  // still fails the comparison.
  return show ? "ok: " + show(*r) : "ok";
}

// Quotes set a given string apart from an absent one: the text none prints as "none" with its
// quotes, and an empty string as a bare pair of quotes.
std::string opt(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "none"; }
// Keeps three states apart, so that an explicit false is not taken for a field left out.
std::string opt(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "none"; }
std::string opt(const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : "none"; }
std::string opt(const std::optional<int32_t>& v) { return v ? std::to_string(*v) : "none"; }

std::string show_build(const BuildParams& p) { return p.pipeline_dir + "|" + p.image_name; }
// Prints cores alone, so a dry-run case says nothing about how the other fields were read.
std::string show_dry(const DryRunParams& p) { return "cores=" + opt(p.cores); }
std::string show_exec(const ExecuteParams& p) { return "cores=" + opt(p.cores) + " socket=" + opt(p.needs_docker_socket); }
std::string show_cleanup(const CleanupFailedParams& p) {
  return "remove_output=" + opt(p.remove_output) + " stop_running=" + opt(p.stop_running);
}
// Each pair ends with its own semicolon, so an empty map prints as "x {}" and one entry as "x
// {threads=CPU threads;}".
std::string show_configure(const ConfigureInputParams& p) {
  std::string s = p.image_name + " {";
  for (const auto& [k, v] : p.descriptions) s += k + "=" + v + ";";
  return s + "}";
}
std::string show_download(const DownloadParams& p) {
  return std::to_string(p.pipeline_id) + " out=" + opt(p.output_dir) + " reviewed=" + opt(p.user_reviewed_warnings);
}
std::string show_unpublish(const UnpublishParams& p) { return std::to_string(p.pipeline_id) + " scope=" + opt(p.scope); }
// The path is printed without quotes, so its own spaces show: " /r " gives two spaces after "ok:"
// and two before "filter".
std::string show_results(const ShowResultsParams& p) {
  return p.path + " filter=" + opt(p.filter) + " reference=" + opt(p.reference) + " viewer=" + opt(p.pipeline_viewer);
}
std::string show_mount(const MountS3Params& p) { return "bucket=" + opt(p.bucket) + " prefix=" + opt(p.prefix); }
// The brackets make empty content visible: path "/f" with content "" prints as "/f []".
std::string show_write(const WriteFileParams& p) { return p.path + " [" + p.content + "]"; }
// A comma follows each file, so an empty list prints "[]" while a list holding one empty name
// would print "[,]".
std::string show_upload(const UploadPipelineParams& p) {
  std::string s = p.pipeline_dir + " [";
  for (const auto& f : p.files) s += f + ",";
  return s + "] repo=" + opt(p.repo_name) + " confirm=" + opt(p.confirm_overwrite);
}
std::string show_publish(const PublishPipelineParams& p) { return p.github_url + " forked_from=" + opt(p.forked_from); }

// One read with its expected outcome. `run` hides the record type, which differs from case to
// case, and puts off the read until the loop calls it.
struct ReadCase {
  const char* what;
  std::function<std::string()> run;
  std::string expected;
};

// The cases fix the order of errors. Keys are visited sorted, and the first wrong value ends the
// read. Only then are missing fields reported, in declared order: an empty object for build_image
// names pipeline_dir, although image_name sorts before it.
TEST(ToolParamsRead, EdgeCasesOfTheRecords) {
  // Stands for a call without arguments. It reads like an empty object: fine for mount_s3_bucket,
  // where both fields are optional, and a missing field for build_image.
  const json null_args = nullptr;
  // A value of the wrong kind is an "invalid type", an integer outside the field's range an
  // "invalid value". The limits are tried at their edges: 4294967295 is read as u32 and 4294967296
  // refused; 2147483648 is refused as i32 while -2147483648 is read. The i64 case parses its
  // number from text, because 9223372036854775808 is one more than a signed 64-bit literal can
  // hold.
  const std::vector<ReadCase> cases = {
      {"build_image without arguments names the first required field",
       [&] { return outcome<BuildParams>(null_args, show_build); }, "error: missing field `pipeline_dir`"},
      {"build_image with an empty object", [] { return outcome<BuildParams>(json::object(), show_build); },
       "error: missing field `pipeline_dir`"},
      {"build_image with only pipeline_dir",
       [] { return outcome<BuildParams>({{"pipeline_dir", "p"}}, show_build); }, "error: missing field `image_name`"},
      {"keys are visited in sorted order: image_name fails first",
       [] { return outcome<BuildParams>({{"pipeline_dir", 5}, {"image_name", 7}}, show_build); },
       "error: invalid type: integer `7`, expected a string"},
      {"unknown keys are skipped",
       [] {
         // The unknown key holds an array, which shows that it is skipped whatever kind of value
         // it has.
         return outcome<BuildParams>({{"pipeline_dir", "p"}, {"image_name", "i"}, {"extra", {1, 2}}}, show_build);
       },
       "ok: p|i"},
      {"a key differing in letter case names no field",
       [] { return outcome<BuildParams>({{"PIPELINE_DIR", "p"}, {"image_name", "i"}}, show_build); },
       "error: missing field `pipeline_dir`"},
      {"cores 8.0", [] { return outcome<DryRunParams>({{"image_name", "i"}, {"input_dir", "d"}, {"cores", 8.0}}, show_dry); },
       "error: invalid type: floating point `8.0`, expected u32"},
      {"cores -1", [] { return outcome<DryRunParams>({{"image_name", "i"}, {"input_dir", "d"}, {"cores", -1}}, show_dry); },
       "error: invalid value: integer `-1`, expected u32"},
      {"cores \"8\"",
       [] { return outcome<ExecuteParams>({{"image_name", "i"}, {"run_name", "r"}, {"input_dir", "d"}, {"cores", "8"}}, show_exec); },
       "error: invalid type: string \"8\", expected u32"},
      {"cores 0 and socket null",
       [] {
         // Zero is a value and null is not: cores prints 0, while the socket prints none as if it
         // had been left out.
         return outcome<ExecuteParams>(
             {{"image_name", "i"}, {"run_name", "r"}, {"input_dir", "d"}, {"cores", 0}, {"needs_docker_socket", nullptr}},
             show_exec);
       },
       "ok: cores=0 socket=none"},
      {"cores at the top of the u32 range",
       [] { return outcome<DryRunParams>({{"image_name", "i"}, {"input_dir", "d"}, {"cores", 4294967295u}}, show_dry); },
       "ok: cores=4294967295"},
      {"cores above the u32 range",
       [] { return outcome<DryRunParams>({{"image_name", "i"}, {"input_dir", "d"}, {"cores", 4294967296ll}}, show_dry); },
       "error: invalid value: integer `4294967296`, expected u32"},
      {"stop_running \"true\"",
       [] {
         // Text is not turned into a boolean, even when it spells one.
         return outcome<CleanupFailedParams>({{"image_name", "i"}, {"run_name", "r"}, {"stop_running", "true"}}, show_cleanup);
       },
       "error: invalid type: string \"true\", expected a boolean"},
      {"stop_running \"yes\"",
       [] {
         return outcome<CleanupFailedParams>({{"image_name", "i"}, {"run_name", "r"}, {"stop_running", "yes"}}, show_cleanup);
       },
       "error: invalid type: string \"yes\", expected a boolean"},
      {"both booleans wrong and image_name missing: the first key in byte order wins",
       [] {
         // remove_output sorts before run_name and stop_running, so its "x" is reported first. The
         // 1 in stop_running and the absent image_name are never reached.
         return outcome<CleanupFailedParams>({{"run_name", "r"}, {"stop_running", 1}, {"remove_output", "x"}}, show_cleanup);
       },
       "error: invalid type: string \"x\", expected a boolean"},
      {"cleanup booleans null or absent read none",
       [] { return outcome<CleanupFailedParams>({{"image_name", "i"}, {"run_name", "r"}, {"remove_output", nullptr}}, show_cleanup); },
       "ok: remove_output=none stop_running=none"},
      {"descriptions absent", [] { return outcome<ConfigureInputParams>({{"image_name", "x"}}, show_configure); }, "ok: x {}"},
      {"descriptions {}",
       [] { return outcome<ConfigureInputParams>({{"image_name", "x"}, {"descriptions", json::object()}}, show_configure); },
       "ok: x {}"},
      {"descriptions with values",
       [] {
         // The inner double braces matter: they make an object with one key, where a single pair
         // of braces would make an array of two strings.
         return outcome<ConfigureInputParams>({{"image_name", "x"}, {"descriptions", {{"threads", "CPU threads"}}}},
                                              show_configure);
       },
       "ok: x {threads=CPU threads;}"},
      {"descriptions null",
       [] { return outcome<ConfigureInputParams>({{"image_name", "x"}, {"descriptions", nullptr}}, show_configure); },
       "error: invalid type: null, expected a map"},
      {"a description that is a number",
       [] { return outcome<ConfigureInputParams>({{"image_name", "x"}, {"descriptions", {{"threads", 4}}}}, show_configure); },
       "error: invalid type: integer `4`, expected a string"},
      {"pipeline_id 2147483648", [] { return outcome<DownloadParams>({{"pipeline_id", 2147483648ll}}, show_download); },
       "error: invalid value: integer `2147483648`, expected i32"},
      {"pipeline_id at the bottom of the i32 range",
       [] { return outcome<DownloadParams>({{"pipeline_id", -2147483648ll}}, show_download); },
       "ok: -2147483648 out=none reviewed=none"},
      {"unpublish pipeline_id beyond i64",
       [] { return outcome<UnpublishParams>(json::parse(R"({"pipeline_id": 9223372036854775808})"), show_unpublish); },
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"unpublish pipeline_id in the i64 range",
       [] { return outcome<UnpublishParams>({{"pipeline_id", 3000000000ll}, {"scope", "all"}}, show_unpublish); },
       "ok: 3000000000 scope=\"all\""},
      {"files as a string",
       [] { return outcome<UploadPipelineParams>({{"pipeline_dir", "p"}, {"files", "Snakefile"}}, show_upload); },
       "error: invalid type: string \"Snakefile\", expected a sequence"},
      {"files with a non-string element",
       [] { return outcome<UploadPipelineParams>({{"pipeline_dir", "p"}, {"files", {"Snakefile", 3}}}, show_upload); },
       "error: invalid type: integer `3`, expected a string"},
      {"files as a list, empty list accepted",
       [] { return outcome<UploadPipelineParams>({{"pipeline_dir", "p"}, {"files", json::array()}}, show_upload); },
       "ok: p [] repo=none confirm=none"},
      {"show_results filter null", [] { return outcome<ShowResultsParams>({{"path", "x"}, {"filter", nullptr}}, show_results); },
       "ok: x filter=none reference=none viewer=none"},
      {"show_results values kept as given",
       [] { return outcome<ShowResultsParams>({{"path", " /r "}, {"pipeline_viewer", "Maybe"}}, show_results); },
       "ok:  /r  filter=none reference=none viewer=\"Maybe\""},
      {"show_results path null", [] { return outcome<ShowResultsParams>({{"path", nullptr}}, show_results); },
       "error: invalid type: null, expected a string"},
      {"mount_s3_bucket without arguments", [&] { return outcome<MountS3Params>(null_args, show_mount); },
       "ok: bucket=none prefix=none"},
      {"check_status with the wrong key",
       [] { return outcome<StatusParams>({{"run", "r1"}}, nullptr); }, "error: missing field `run_name`"},
      {"create_symlink: a wrong value comes before a missing field",
       [] { return outcome<CreateSymlinkParams>({{"source", 5}}, nullptr); },
       "error: invalid type: integer `5`, expected a string"},
      {"create_symlink with neither field", [] { return outcome<CreateSymlinkParams>(json::object(), nullptr); },
       "error: missing field `source`"},
      {"prepare_input subdir as a number",
       [] { return outcome<PrepareInputParams>({{"source", "/data/x"}, {"subdir", 7}}, nullptr); },
       "error: invalid type: integer `7`, expected a string"},
      {"write_file empty content", [] { return outcome<WriteFileParams>({{"path", "/f"}, {"content", ""}}, show_write); },
       "ok: /f []"},
      {"write_file without content", [] { return outcome<WriteFileParams>({{"path", "/f"}}, show_write); },
       "error: missing field `content`"},
      {"publish forked_from null",
       [] { return outcome<PublishPipelineParams>({{"github_url", "u"}, {"forked_from", nullptr}}, show_publish); },
       "ok: u forked_from=none"},
      {"publish without github_url", [] { return outcome<PublishPipelineParams>({{"forked_from", 3}}, show_publish); },
       "error: missing field `github_url`"},
      {"read_file confirm_read as a string",
       [] { return outcome<ReadFileParams>({{"path", "/p"}, {"confirm_read", "true"}}, nullptr); },
       "error: invalid type: string \"true\", expected a boolean"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows each failing case, named by its
  // `what`.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
}

}  // namespace
}  // namespace brindlex
