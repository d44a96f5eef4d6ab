/*
 * Runs the registry's list and search tools against a local HTTP stub and checks both the request
 * sent and the text returned. Each test scripts the stub, builds a ToolSet with the stub's address
 * and drives the tool's coroutine to its end through run(). Good answers come back as re-formatted
 * JSON. Bad statuses, undecodable bodies and an unreachable server all become tool results with
 * the error flag set, so these tests never expect an error to be handed up.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/http_stub.hpp"
#include "core/config.hpp"
#include "support/temp_home.hpp"
#include "tools/registry_tools.hpp"
#include "tools/tool_set.hpp"

namespace brindlex {
namespace {

// Runs the coroutine on its own io_context. run() returns once no work is left, so the future is
// ready when it is read, and get() rethrows an exception that escaped the task. A handed-up error
// fails the test here and is replaced by an error result, so callers can still look at the
// outcome.
mcp::ToolOutcome run(ToolSet::Outcome task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  auto answer = future.get();
  if (!answer) ADD_FAILURE() << "handed up: " << answer.error().text;
  return answer.value_or(mcp::ToolResult::error("handed up"));
}

// Builds the server from a configuration that is never saved, so the address reaches the tools
// only through this object.
ToolSet server_for(const std::string& registry_url) {
  AppConfig config;
  config.registry_url = registry_url;
  return ToolSet(std::move(config));
}

// Two summaries: one carries the optional members and a member the record does not know, the
// other lacks both optional members.
const char* kTwoSummaries = R"([
  {"created_at": "2026-01-02T03:04:05Z", "pipeline_id": 7, "name": "rna seq", "description": "Counts reads",
   "tools": ["salmon", "fastqc"], "input_formats": ["fastq"], "output_formats": [], "tags": ["rna"],
   "github_url": "https://github.com/lab/hub/tree/main/pipelines/rna", "author": "lab",
   "version": "1.2.0", "verified": true, "forked_from": 3, "downloads": 99},
  {"pipeline_id": 8, "name": "variants", "description": "", "tools": [], "input_formats": [],
   "output_formats": ["vcf"], "tags": [], "github_url": "https://github.com/lab/variants",
   "author": "other", "version": "0.1.0", "verified": false, "forked_from": null}
])";

// The answer text: declaration order, two-space indentation, absent optionals left out, unknown
// members dropped.
const char* kTwoSummariesAnswer = R"([
  {
    "pipeline_id": 7,
    "name": "rna seq",
    "description": "Counts reads",
    "tools": [
      "salmon",
      "fastqc"
    ],
    "input_formats": [
      "fastq"
    ],
    "output_formats": [],
    "tags": [
      "rna"
    ],
    "github_url": "https://github.com/lab/hub/tree/main/pipelines/rna",
    "author": "lab",
    "version": "1.2.0",
    "verified": true,
    "forked_from": 3,
    "created_at": "2026-01-02T03:04:05Z"
  },
  {
    "pipeline_id": 8,
    "name": "variants",
    "description": "",
    "tools": [],
    "input_formats": [],
    "output_formats": [
      "vcf"
    ],
    "tags": [],
    "github_url": "https://github.com/lab/variants",
    "author": "other",
    "version": "0.1.0",
    "verified": false
  }
])";

class RegistryToolsTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::HttpStub stub;
};

TEST_F(RegistryToolsTest, ListAnswersTheSummariesPrettyPrinted) {
  stub.route("GET", "/api/pipelines", test::StubResponse::json(200, kTwoSummaries));
  auto out = run(list_pipelines(server_for(stub.base_url())));
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->is_error);
  // The exact text shows the conversion: created_at moves from first to last place, "downloads"
  // disappears, and the null forked_from of pipeline 8 is treated like a missing one.
  EXPECT_EQ(out->text, kTwoSummariesAnswer);
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The target includes the query, so this also proves that listing sends no "q" at all, in
  // contrast to an empty search.
  EXPECT_EQ(reqs[0].target, "/api/pipelines");
  EXPECT_FALSE(reqs[0].header("Authorization").has_value());
}

TEST_F(RegistryToolsTest, EmptyRegistryAnswersEmptyArray) {
  stub.route("GET", "/api/pipelines", test::StubResponse::json(200, "[]"));
  auto server = server_for(stub.base_url());
  // Both calls finish before the first pass of the loop, because the braced list is filled first
  // and lives as long as the loop.
  for (const auto& out : {run(list_pipelines(server)), run(search_pipelines(server, SearchParams{"nothing"}))}) {
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->is_error);
    EXPECT_EQ(out->text, "[]");
  }
}

TEST_F(RegistryToolsTest, SearchSendsTheKeywordAsOneFormEncodedValue) {
  stub.route("GET", "/api/pipelines", test::StubResponse::json(200, kTwoSummaries));
  // Trailing slashes of the address are dropped, so the path is the same as without them.
  auto out = run(search_pipelines(server_for(stub.base_url() + "//"), SearchParams{"rna seq & qc"}));
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->is_error);
  EXPECT_EQ(out->text, kTwoSummariesAnswer);
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path(), "/api/pipelines");
  // Spaces become plus signs and the ampersand becomes %26. Left as it is, the ampersand would end
  // the value after "rna seq " and start a second parameter.
  EXPECT_EQ(reqs[0].query(), "q=rna+seq+%26+qc");
}

TEST_F(RegistryToolsTest, EmptyKeywordIsSentAsAnEmptySearch) {
  stub.route("GET", "/api/pipelines", test::StubResponse::json(200, "[]"));
  auto out = run(search_pipelines(server_for(stub.base_url()), SearchParams{""}));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text, "[]");
  ASSERT_EQ(stub.request_count(), 1u);
  // The parameter is sent with no value instead of being dropped, so the request stays
  // distinguishable from a plain listing.
  EXPECT_EQ(stub.requests()[0].query(), "q=");
}

// Both tools share the wording after their own prefix: the status number and the body as received.
// The caller thus sees the server's own explanation.
TEST_F(RegistryToolsTest, ServerStatusFailuresNameStatusAndBody) {
  stub.route("GET", "/api/pipelines", test::StubResponse::text(500, "database down"));
  auto server = server_for(stub.base_url());
  auto search = run(search_pipelines(server, SearchParams{"x"}));
  ASSERT_TRUE(search.has_value());
  EXPECT_TRUE(search->is_error);
  EXPECT_EQ(search->text, "Search failed: Server error: 500 - database down");
  auto list = run(list_pipelines(server));
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->is_error);
  EXPECT_EQ(list->text, "List failed: Server error: 500 - database down");
}

TEST_F(RegistryToolsTest, UndecodableBodiesAreTransportErrors) {
  // A body that is not JSON, and an array whose element lacks a required member.
  for (const char* body : {"<html>oops</html>", R"([{"pipeline_id": 1, "name": "x"}])"}) {
    SCOPED_TRACE(body);
    // Capturing the pointer is enough, since string literals live for the whole program. Each pass
    // replaces the handler of the one before.
    stub.set_handler([body](const test::StubRequest&) { return test::StubResponse::json(200, body); });
    auto server = server_for(stub.base_url());
    auto list = run(list_pipelines(server));
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->is_error);
    EXPECT_TRUE(list->text.starts_with("List failed: HTTP error: ")) << list->text;
    auto search = run(search_pipelines(server, SearchParams{"x"}));
    ASSERT_TRUE(search.has_value());
    EXPECT_TRUE(search->is_error);
    EXPECT_TRUE(search->text.starts_with("Search failed: HTTP error: ")) << search->text;
  }
}

TEST_F(RegistryToolsTest, UnreachableRegistryIsATransportError) {
  // The address is taken while the stub is still running, so the tools are aimed at a port where a
  // server used to answer.
  std::string url = stub.base_url();
  stub.stop();
  auto server = server_for(url);
  auto list = run(list_pipelines(server));
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->is_error);
  EXPECT_TRUE(list->text.starts_with("List failed: HTTP error: ")) << list->text;
  // Text must follow the prefix, so the cause of the failure is not lost; its wording is left open
  // because it can differ between systems.
  EXPECT_GT(list->text.size(), std::string("List failed: HTTP error: ").size());
  auto search = run(search_pipelines(server, SearchParams{"x"}));
  ASSERT_TRUE(search.has_value());
  EXPECT_TRUE(search->is_error);
  EXPECT_TRUE(search->text.starts_with("Search failed: HTTP error: ")) << search->text;
}

TEST_F(RegistryToolsTest, TheAddressIsTheOneTheServerObjectWasBuiltWith) {
  test::HttpStub other;
  stub.route("GET", "/api/pipelines", test::StubResponse::json(200, "[]"));
  other.route("GET", "/api/pipelines", test::StubResponse::json(200, kTwoSummaries));
  auto server = server_for(stub.base_url());
  // Settings saved later with another registry do not reach an existing server object.
  AppConfig changed;
  // The two registries answer differently, so the result alone tells which one was asked: "[]" for
  // the original address, two summaries for the saved one. The request counts confirm it.
  changed.registry_url = other.base_url();
  ASSERT_TRUE(changed.save().has_value());
  auto out = run(list_pipelines(server));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text, "[]");
  EXPECT_EQ(stub.request_count(), 1u);
  EXPECT_EQ(other.request_count(), 0u);
}

}  // namespace
}  // namespace brindlex
