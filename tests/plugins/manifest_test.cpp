/*
 * Checks how the JSON text of a plugin manifest becomes a record and how records are written back
 * as JSON. A table of cases sends each text through read_plugin_manifest and, where a record comes
 * out, on through write_plugin_manifests, so one exact string judges both steps. The other tests
 * pin the written bytes of a full list, the round trip of one record, the fields of a full
 * manifest, and the two nested readers called directly on parsed JSON. The expected strings fix
 * key order, spacing and default values, so changing one of these in the writer breaks many cases
 * at once.
 */
#include "plugins/manifest.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace brindlex {
namespace {

// The written form of a data source that gave only its type.
std::string bare_source(const std::string& type, const std::string& image = "") {
  // Both arguments are pasted in as they are, so pass text that needs no JSON escaping.
  // bare_source("docker", "img") gives {"type":"docker","image":"img","row_count":"", and so on.
  // The default of meta_parse is the word none, not an empty string.
  return R"({"type":")" + type + R"(","image":")" + image +
         R"(","row_count":"","metadata":"","rows":"","col_headers":[],"meta_parse":"none","allow_nonzero_exit":false,"fallback":[]})";
}

// The written list of one plugin holding only a name plus the given written tail.
std::string only_name(const std::string& tail = "") {
  // The tail lands between the entry value and the closing brace, so a tail that isn't empty must
  // start with its own comma, as in ,"style":"". With no tail the result is what a manifest giving
  // only the name p turns into.
  return R"([{"name":"p","version":"0.0.0","description":"","extensions":[],"entry":"index.js")" + tail + "}]";
}

// One row of the table. An empty written string can stand for "no plugin" because it never equals
// real output: even an empty list is written as [].
struct ReadCase {
  const char* what;
  std::string manifest;
  std::string written;  // the one-plugin list as written; empty: the text yields no plugin

  // GoogleTest finds this function through the type of its argument and uses it to name the
  // parameter in its output. Without it the struct would be shown as raw bytes.
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }
};

class ManifestRead : public ::testing::TestWithParam<ReadCase> {};

// A refused text ends the test early, because there is no record to write. Otherwise the record is
// written as a list of one and compared as a whole string, which also catches a key that should
// have been left out.
TEST_P(ManifestRead, ReadsAndWritesAsExpected) {
  const auto& c = GetParam();
  auto m = read_plugin_manifest(c.manifest);
  if (c.written.empty()) {
    EXPECT_FALSE(m.has_value()) << c.what;
    return;
  }
  // Must be an ASSERT: the next line dereferences m, which isn't allowed on an empty optional.
  ASSERT_TRUE(m.has_value()) << c.what;
  EXPECT_EQ(write_plugin_manifests({*m}), c.written) << c.what;
}

// Stops right after the colon, so the caller has to add the value, usually from bare_source.
const std::string kDsTail = R"(,"data_source":)";

// Wrong input has three outcomes here. A bad name or bad JSON yields no plugin. A plain field of
// the wrong type takes its default, so version 1 becomes 0.0.0, while an empty string is kept. One
// bad value inside data_source or pipeline_match, at whatever fallback depth the cases try, drops
// that whole object but keeps the plugin. The array form fills fields in written order:
// ["docker","img"] sets type and image and leaves defaults for the rest. Ten elements are refused,
// and so is [] for data_source, whereas pipeline_match accepts [] as two empty lists.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestRead,
    ::testing::Values(
        // name rules
        ReadCase{"empty name", R"({"name":""})", ""},
        ReadCase{"numeric name", R"({"name":5})", ""},
        ReadCase{"missing name", R"({"version":"1"})", ""},
        ReadCase{"top-level array", R"([{"name":"p"}])", ""},
        ReadCase{"not JSON", R"({"name":"p")", ""},
        ReadCase{"trailing text", R"({"name":"p"} x)", ""},
        ReadCase{"byte-order mark", "\xEF\xBB\xBF{\"name\":\"p\"}", ""},
        ReadCase{"only a name", R"({"name":"p"})", only_name()},
        ReadCase{"later duplicate key counts", R"({"name":"q","name":"p"})", only_name()},
        // plain fields and their fallbacks
        ReadCase{"numeric version", R"({"name":"p","version":1})", only_name()},
        ReadCase{"empty version", R"({"name":"p","version":""})",
                 R"([{"name":"p","version":"","description":"","extensions":[],"entry":"index.js"}])"},
        ReadCase{"null description, numeric entry", R"({"name":"p","description":null,"entry":3})", only_name()},
        ReadCase{"extensions keep strings, order and duplicates",
                 R"({"name":"p","extensions":["vcf",1,null,"vcf.gz","vcf"]})",
                 R"([{"name":"p","version":"0.0.0","description":"","extensions":["vcf","vcf.gz","vcf"],"entry":"index.js"}])"},
        ReadCase{"extensions as a single string", R"({"name":"p","extensions":"vcf"})", only_name()},
        ReadCase{"empty style is present", R"({"name":"p","style":""})", only_name(R"(,"style":"")")},
        ReadCase{"numeric style and plugin_type are absent", R"({"name":"p","style":1,"plugin_type":false})",
                 only_name()},
        ReadCase{"plugin_type", R"({"name":"p","plugin_type":"pipeline"})",
                 only_name(R"(,"plugin_type":"pipeline")")},
        ReadCase{"author and unknown keys ignored", R"({"name":"p","author":"a","x":{"y":1}})", only_name()},
        // data_source: object form
        ReadCase{"data_source with only a type", R"({"name":"p","data_source":{"type":"shell"}})",
                 only_name(kDsTail + bare_source("shell"))},
        ReadCase{"data_source without type", R"({"name":"p","data_source":{"image":"x"}})", only_name()},
        ReadCase{"data_source with null image", R"({"name":"p","data_source":{"type":"docker","image":null}})",
                 only_name()},
        ReadCase{"data_source extra key ignored", R"({"name":"p","data_source":{"type":"t","what":1}})",
                 only_name(kDsTail + bare_source("t"))},
        ReadCase{"data_source allow_nonzero_exit must be a boolean",
                 R"({"name":"p","data_source":{"type":"t","allow_nonzero_exit":1}})", only_name()},
        ReadCase{"data_source col_headers must hold strings",
                 R"({"name":"p","data_source":{"type":"t","col_headers":["a",2]}})", only_name()},
        ReadCase{"data_source null is dropped", R"({"name":"p","data_source":null})", only_name()},
        ReadCase{"data_source string is dropped", R"({"name":"p","data_source":"t"})", only_name()},
        ReadCase{"data_source every field",
                 R"({"name":"p","data_source":{"fallback":[],"allow_nonzero_exit":true,"meta_parse":"vcf_style",
                    "col_headers":["a","b"],"rows":"r {file} {start} {end}","metadata":"m","row_count":"c",
                    "image":"img:1","type":"docker"}})",
                 only_name(kDsTail + R"({"type":"docker","image":"img:1","row_count":"c","metadata":"m","rows":"r {file} {start} {end}","col_headers":["a","b"],"meta_parse":"vcf_style","allow_nonzero_exit":true,"fallback":[]})")},
        // data_source: positional form
        ReadCase{"data_source as two strings", R"({"name":"p","data_source":["docker","img"]})",
                 only_name(kDsTail + bare_source("docker", "img"))},
        ReadCase{"data_source as nine elements",
                 R"({"name":"p","data_source":["t","i","c","m","r",["h"],"bam_style",true,[["f"]]]})",
                 only_name(kDsTail + R"({"type":"t","image":"i","row_count":"c","metadata":"m","rows":"r","col_headers":["h"],"meta_parse":"bam_style","allow_nonzero_exit":true,"fallback":[)" +
                           bare_source("f") + "]}")},
        ReadCase{"data_source as ten elements",
                 R"({"name":"p","data_source":["t","i","c","m","r",[],"none",false,[],"x"]})", only_name()},
        ReadCase{"data_source as an empty array", R"({"name":"p","data_source":[]})", only_name()},
        ReadCase{"data_source positional wrong type", R"({"name":"p","data_source":["t",1]})", only_name()},
        // nested fallbacks
        ReadCase{"fallbacks in both forms, kept with their own fallbacks",
                 R"({"name":"p","data_source":{"type":"a","fallback":[{"type":"b","fallback":[["c"]]},["d"]]}})",
                 only_name(kDsTail +
                           R"({"type":"a","image":"","row_count":"","metadata":"","rows":"","col_headers":[],"meta_parse":"none","allow_nonzero_exit":false,"fallback":[{"type":"b","image":"","row_count":"","metadata":"","rows":"","col_headers":[],"meta_parse":"none","allow_nonzero_exit":false,"fallback":[)" +
                           bare_source("c") + "]}," + bare_source("d") + "]}")},
        ReadCase{"fallback without type drops the data source",
                 R"({"name":"p","data_source":{"type":"a","fallback":[{"image":"x"}]}})", only_name()},
        ReadCase{"deep fallback without type drops the data source",
                 R"({"name":"p","data_source":{"type":"a","fallback":[{"type":"b","fallback":[{"type":"c","fallback":[{"rows":"r"}]}]}]}})",
                 only_name()},
        ReadCase{"fallback that is not an array", R"({"name":"p","data_source":{"type":"a","fallback":{"type":"b"}}})",
                 only_name()},
        ReadCase{"nested duplicate key: the later counts",
                 R"({"name":"p","data_source":{"type":"x","type":"docker"}})",
                 only_name(kDsTail + bare_source("docker"))},
        // pipeline_match
        ReadCase{"pipeline_match with only rules",
                 R"({"name":"p","pipeline_match":{"rules":[{"names":["a"]}]}})",
                 only_name(R"(,"pipeline_match":{"names":[],"required_files":[]})")},
        ReadCase{"pipeline_match object", R"({"name":"p","pipeline_match":{"required_files":["x.html"],"names":["rna"]}})",
                 only_name(R"(,"pipeline_match":{"names":["rna"],"required_files":["x.html"]})")},
        ReadCase{"pipeline_match positional", R"({"name":"p","pipeline_match":[["a"],["b"]]})",
                 only_name(R"(,"pipeline_match":{"names":["a"],"required_files":["b"]})")},
        ReadCase{"pipeline_match empty array", R"({"name":"p","pipeline_match":[]})",
                 only_name(R"(,"pipeline_match":{"names":[],"required_files":[]})")},
        ReadCase{"pipeline_match three elements", R"({"name":"p","pipeline_match":[[],[],[]]})", only_name()},
        ReadCase{"pipeline_match null names", R"({"name":"p","pipeline_match":{"names":null}})", only_name()},
        ReadCase{"pipeline_match number", R"({"name":"p","pipeline_match":3})", only_name()}));

TEST(ManifestWrite, FullListByteForByte) {
  // Record a has its optional parts set and b has just a name, so the expected text shows optional
  // keys both written and left out.
  PluginManifest a;
  a.name = "vcf-viewer";
  a.version = "1.2.0";
  a.description = "Quote \" backslash \\ tab \t nl \n bell \x07 slash / \xC3\xA9t\xC3\xA9";
  a.extensions = {"vcf", "vcf.gz"};
  a.entry = "dist/main.js";
  a.style = "style.css";
  // Designated initialisers must follow the order in which the members are declared. That is also
  // the order of the written keys and of the array form of data_source.
  a.data_source = DataSource{.type = "docker",
                             .image = "bcftools:1.17",
                             .row_count = "bcftools view -H {file} | wc -l",
                             .metadata = "bcftools view -h {file}",
                             .rows = "bcftools view -H {file} | sed -n '{start},{end}p'",
                             .col_headers = {},
                             .meta_parse = "vcf_style",
                             .allow_nonzero_exit = false,
                             .fallback = {}};
  // Only two fields are set, so the nested object in the expected text shows the defaults of the
  // others, such as "meta_parse":"none".
  DataSource shell;
  shell.type = "shell";
  shell.rows = "zcat {file}";
  // The arrow needs data_source to hold a value, so this has to come after the assignment above.
  // The vector stores a copy, and later changes to shell would not reach it.
  a.data_source->fallback.push_back(shell);
  a.plugin_type = "pipeline";
  a.pipeline_match = PipelineMatch{.names = {"rnaseq"}, .required_files = {}};
  PluginManifest b;
  b.name = "txt";

  // The pieces are joined by the compiler with nothing between them. The accented bytes need an
  // ordinary literal, since a raw string would keep \xC3 as four characters. The comma between the
  // two records is the last character of the third piece.
  const std::string expected =
      R"([{"name":"vcf-viewer","version":"1.2.0","description":"Quote \" backslash \\ tab \t nl \n bell \u0007 slash / )"
      "\xC3\xA9t\xC3\xA9"
      R"(","extensions":["vcf","vcf.gz"],"entry":"dist/main.js","style":"style.css","data_source":{"type":"docker","image":"bcftools:1.17","row_count":"bcftools view -H {file} | wc -l","metadata":"bcftools view -h {file}","rows":"bcftools view -H {file} | sed -n '{start},{end}p'","col_headers":[],"meta_parse":"vcf_style","allow_nonzero_exit":false,"fallback":[{"type":"shell","image":"","row_count":"","metadata":"","rows":"zcat {file}","col_headers":[],"meta_parse":"none","allow_nonzero_exit":false,"fallback":[]}]},"plugin_type":"pipeline","pipeline_match":{"names":["rnaseq"],"required_files":[]}},)"
      R"({"name":"txt","version":"0.0.0","description":"","extensions":[],"entry":"index.js"}])";
  EXPECT_EQ(write_plugin_manifests({a, b}), expected);
  // An empty list still gives a valid JSON array, not an empty string.
  EXPECT_EQ(write_plugin_manifests({}), "[]");

  // Reading the written record back gives the same record.
  auto again = read_plugin_manifest(plugin_manifest_json(a).dump());
  // The text read back is the single object from plugin_manifest_json, not the list checked above,
  // because the reader refuses an array at the top level.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, a);
}

// This plain test runs under the suite name ManifestRead, while the table runs as
// Table/ManifestRead, so a filter of ManifestRead.* leaves the table out.
TEST(ManifestRead, RecordFieldsOfAFullManifest) {
  // The keys come in another order than the writer uses, and the unknown key rules sits inside
  // pipeline_match. Neither changes the record.
  auto m = read_plugin_manifest(R"({"name":"bed","version":"2","description":"d","extensions":["bed"],
    "entry":"a.js","style":"a.css","plugin_type":"file",
    "data_source":{"type":"shell","rows":"sed -n '{start},{end}p' {file}","fallback":[{"type":"x"}]},
    "pipeline_match":{"names":["n"],"required_files":["f"],"rules":[]}})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->name, "bed");
  EXPECT_EQ(m->version, "2");
  EXPECT_EQ(m->entry, "a.js");
  EXPECT_EQ(m->style, std::optional<std::string>("a.css"));
  EXPECT_EQ(m->plugin_type, std::optional<std::string>("file"));
  // This check and the size check below must stop the test on failure, because the lines after
  // them reach into the optional and the vector.
  ASSERT_TRUE(m->data_source.has_value());
  EXPECT_EQ(m->data_source->rows, "sed -n '{start},{end}p' {file}");
  ASSERT_EQ(m->data_source->fallback.size(), 1u);
  EXPECT_EQ(m->data_source->fallback[0].type, "x");
  // The fallback gave only its type, so this shows that defaults are filled in at the nested level
  // too.
  EXPECT_EQ(m->data_source->fallback[0].meta_parse, "none");
  // Comparing an optional with a plain value is true only if the optional holds an equal value, so
  // no separate has_value check is needed.
  EXPECT_EQ(m->pipeline_match, (PipelineMatch{{"n"}, {"f"}}));
}

// The readers take JSON that is already parsed, so each text here must be valid JSON of the wrong
// shape. Otherwise parse would throw before the reader is reached.
TEST(ManifestRead, NestedReadersRefuseOtherValues) {
  // The last three are objects or arrays of an allowed kind that lack a usable type, the one field
  // a data source can't do without.
  for (const char* bad : {"null", "1", "\"docker\"", "true", "{}", "[]", R"({"type":null})"})
    EXPECT_FALSE(read_data_source(nlohmann::json::parse(bad)).has_value()) << bad;
  // One wrong element is enough for refusal: [1] is a list, but it doesn't hold a string.
  for (const char* bad : {"null", "1", "\"n\"", R"({"names":"a"})", R"({"required_files":[1]})"})
    EXPECT_FALSE(read_pipeline_match(nlohmann::json::parse(bad)).has_value()) << bad;
  // Unlike a data source, a pipeline match has no required field, so an empty object is accepted.
  EXPECT_TRUE(read_pipeline_match(nlohmann::json::parse("{}")).has_value());
}

}  // namespace
}  // namespace brindlex
