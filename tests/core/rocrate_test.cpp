/*
 * Checks how parse_ro_crate_metadata turns crate JSON into a PipelineMetadata. The parser needs an
 * @graph array and takes the first node in it whose @id is "./"; people, tools, inputs and outputs
 * are references from that node, resolved to the names of other entities in the graph. Bad JSON, a
 * missing graph and a missing dataset node are errors, whereas a field of the wrong type leaves
 * its default in place. The crate helper builds the surrounding document so that a case states
 * just the members it is about.
 */
#include "core/rocrate.hpp"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

const char* kMissingDataset = "Missing Dataset node (@id: \"./\") in @graph";

// A crate whose dataset node carries `members` (JSON members, without braces) and whose graph
// holds `entities` after it.
std::string crate(const std::string& members, const std::string& entities = "") {
  // The comma is added only when there are members, so an empty argument still gives valid JSON: a
  // dataset node with nothing but its @id.
  std::string dataset = R"({"@id": "./")" + (members.empty() ? "" : ", " + members) + "}";
  return R"({"@context": "https://w3id.org/ro/crate/1.1/context", "@graph": [
    {"@id": "ro-crate-metadata.json", "about": {"@id": "./"}}, )" +
         dataset + (entities.empty() ? "" : ", " + entities) + "]}";
}

TEST(RoCrate, FullCrate) {
  // The lists mix good and bad entries on purpose. "#none" has no entity, "plain" is no object and
  // 5 is no string id, so these are dropped without an error, as are the keywords 1 and null.
  auto m = parse_ro_crate_metadata(crate(
      R"("name": "rnaseq", "description": "RNA", "version": "2.1.0",
         "creator": [{"@id": "#ann"}, {"@id": "#bob"}],
         "softwareRequirements": [{"@id": "#star"}, {"@id": "#none"}, {"@id": "#salmon"}],
         "input": [{"@id": "#fq"}, "plain", {"@id": 5}], "output": [{"@id": "#bam"}, {"@id": "#bam"}],
         "keywords": ["rna", 1, "seq", null], "isBasedOn": {"@id": "registry:12"})",
      R"({"@id": "#ann", "name": "Ann"}, {"@id": "#bob", "name": "Bob"},
         {"@id": "#star", "name": "STAR"}, {"@id": "#salmon", "name": "Salmon"},
         {"@id": "#fq", "name": "FASTQ"}, {"@id": "#bam", "name": "BAM"})"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->name, "rnaseq");
  EXPECT_EQ(m->description, "RNA");
  EXPECT_EQ(m->version, "2.1.0");
  // The first creator alone becomes the author; "#bob" resolves too but is not used.
  EXPECT_EQ(m->author, "Ann");
  EXPECT_EQ(m->tools, (std::vector<std::string>{"STAR", "Salmon"}));
  EXPECT_EQ(m->inputs, std::vector<std::string>{"FASTQ"});
  // A reference given twice yields its name twice, so lists are not reduced to distinct names.
  EXPECT_EQ(m->outputs, (std::vector<std::string>{"BAM", "BAM"}));
  EXPECT_EQ(m->keywords, (std::vector<std::string>{"rna", "seq"}));
  EXPECT_EQ(m->based_on, "registry:12");
}

TEST(RoCrate, Errors) {
  // The @id must be exactly the string "./". Near misses such as ".", "./ " with a space, or an
  // array holding "./" do not count, and entries that are not objects are passed over.
  std::pair<std::string, std::string> cases[] = {
      {"{}", "Missing @graph array"},
      {R"({"@graph": {}})", "Missing @graph array"},
      {R"([{"@id": "./"}])", "Missing @graph array"},
      {"\"text\"", "Missing @graph array"},
      {R"({"@graph": []})", kMissingDataset},
      {R"({"@graph": [1, "./", {"@id": "."}, {"@id": "./ "}, {"@id": ["./"]}]})", kMissingDataset},
  };
  for (const auto& [content, error] : cases) {
    auto m = parse_ro_crate_metadata(content);
    ASSERT_FALSE(m) << content;
    EXPECT_EQ(m.error(), error) << content;
  }
  // Text after the document makes it invalid, even when it is JSON itself. The parser's own
  // message follows the prefix; its wording is left open, but it must not be empty.
  for (std::string bad : {crate("") + " x", crate("") + "{}", std::string(""), std::string("{\"@graph\": [")}) {
    auto m = parse_ro_crate_metadata(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_TRUE(m.error().starts_with("Invalid JSON: ")) << m.error();
    EXPECT_GT(m.error().size(), std::string("Invalid JSON: ").size());
  }
  EXPECT_TRUE(parse_ro_crate_metadata(crate("") + "\n  \t"));
}

TEST(RoCrate, Defaults) {
  auto m = parse_ro_crate_metadata(crate(""));
  ASSERT_TRUE(m) << m.error();
  // A dataset node with only its @id gives the same record as a default-constructed one.
  EXPECT_EQ(*m, PipelineMetadata{});
  EXPECT_EQ(m->version, "1.0.0");
  EXPECT_FALSE(m->based_on);
}

TEST(RoCrate, FieldCases) {
  struct Case {
    const char* name;
    std::string members, entities;
    PipelineMetadata want;
  };
  // Starts from the default record and lets the callback change it, so a row names just what
  // differs. Rows with {} expect every field to keep its default.
  auto with = [](auto fn) {
    PipelineMetadata m;
    fn(m);
    return m;
  };
  // An empty string is still a value: version "" replaces the default "1.0.0", and an empty
  // isBasedOn id sets based_on to "" rather than leaving it unset. If the first creator cannot be
  // resolved, the second is not tried. With two entities of one id, the first counts even though
  // it has no name, so "Later" is never picked up. References may also point at the dataset node
  // itself.
  Case cases[] = {
      {"numeric version", R"("version": 2, "name": 5)", "", {}},
      {"empty version", R"("version": "")", "", with([](auto& m) { m.version = ""; })},
      {"creator as single object", R"("creator": {"@id": "#a"})", R"({"@id": "#a", "name": "A"})", {}},
      {"creator empty name", R"("creator": [{"@id": "#a"}])", R"({"@id": "#a", "name": ""})", {}},
      {"creator without match", R"("creator": [{"@id": "#x"}, {"@id": "#a"}])", R"({"@id": "#a", "name": "A"})", {}},
      {"creator name not a string", R"("creator": [{"@id": "#a"}])", R"({"@id": "#a", "name": ["A"]})", {}},
      {"creator is the dataset node", R"("name": "self", "creator": [{"@id": "./"}])", "",
       with([](auto& m) { m.name = "self"; m.author = "self"; })},
      {"first entity of an id wins", R"("creator": [{"@id": "#a"}], "softwareRequirements": [{"@id": "#a"}])",
       R"({"@id": "#a"}, {"@id": "#a", "name": "Later"})", {}},
      {"keywords as one string", R"("keywords": "a, b")", "", {}},
      {"lists not arrays", R"("input": {"@id": "#a"}, "output": "#a")", R"({"@id": "#a", "name": "A"})", {}},
      {"isBasedOn empty id", R"("isBasedOn": {"@id": ""})", "", with([](auto& m) { m.based_on = ""; })},
      {"isBasedOn string", R"("isBasedOn": "https://x/y")", "", with([](auto& m) { m.based_on = "https://x/y"; })},
      {"isBasedOn array", R"("isBasedOn": [{"@id": "a"}])", "", {}},
      {"isBasedOn id not a string", R"("isBasedOn": {"@id": 3})", "", {}},
      {"isBasedOn null", R"("isBasedOn": null)", "", {}},
      {"repeated key keeps last", R"("name": "first", "name": "last")", "", with([](auto& m) { m.name = "last"; })},
  };
  for (const auto& c : cases) {
    auto m = parse_ro_crate_metadata(crate(c.members, c.entities));
    ASSERT_TRUE(m) << c.name << ": " << m.error();
    EXPECT_EQ(*m, c.want) << c.name;
  }
}

TEST(RoCrate, FirstDatasetNodeCounts) {
  auto m = parse_ro_crate_metadata(R"({"@graph": [{"@id": "./", "name": "one"}, {"@id": "./", "name": "two"}]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "one");
}

}  // namespace
}  // namespace brindlex
