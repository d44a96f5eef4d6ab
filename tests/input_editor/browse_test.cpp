// Input browsing: the S3 listing against an S3 stand-in (continuation tokens, common prefixes)
// through the cloud client's endpoint seam, and the SSH listing's reading and parents.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cloud/testing.hpp"
#include "core/config.hpp"
#include "input_editor/endpoints.hpp"
#include "input_editor/session.hpp"
#include "support/http_stub.hpp"
#include "support/run_to_end.hpp"
#include "tools/utility_hosts.hpp"
#include "viewer/viewer.hpp"

using namespace brindlex;
using namespace brindlex::viewer;
using nlohmann::json;

namespace {

// Builds one page of an S3 version 2 listing. An empty token leaves its element out, as on a last
// page. Body and token go in unescaped, so callers must pass text that is already valid XML.
std::string page(std::string_view body, bool truncated, std::string_view token) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
             "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>lab-data</Name>") +
         std::string(body) + "<IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated>" +
         (token.empty() ? "" : "<NextContinuationToken>" + std::string(token) + "</NextContinuationToken>") +
         "</ListBucketResult>";
}

test::StubResponse xml(unsigned status, std::string body) {
  test::StubResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/xml"}};
  r.body = std::move(body);
  return r;
}

// Replaces the session that input_browse_answer reads. It is shared by the whole process, so a
// test that sets one has to clear it again.
void set_session(AppConfig config) {
  input_session_lock().set(InputSession{std::move(config), "/w/pipelines/p", {}});
}

// The keys are made up but not arbitrary: the test of the signed header looks for this access key,
// and the test for leaks searches the answer for this secret.
AppConfig cloud_config(std::string bucket) {
  AppConfig c;
  c.connection_type = "cloud";
  c.cloud_provider = "aws";
  c.aws_bucket = std::move(bucket);
  c.aws_access_key = "AKIDEXAMPLE";
  c.aws_secret_key = "secret";
  c.aws_region = "eu-west-1";
  return c;
}

// Both the endpoint override and the input session outlive a test, so TearDown resets them even
// after a failed assertion. The stub is a member, so it is running before SetUp asks for its URL
// and is still there while TearDown removes the override.
class InputBrowseS3 : public ::testing::Test {
 protected:
  void SetUp() override { aws::testing::set_endpoint(stub.base_url()); }
  void TearDown() override {
    aws::testing::set_endpoint(std::nullopt);
    input_session_lock().set(std::nullopt);
  }
  test::HttpStub stub;
};

}  // namespace

TEST_F(InputBrowseS3, GathersEveryPageSortedWithFoldersAndParent) {
  stub.set_handler([](const test::StubRequest& r) {
    // The token "tok/1" holds a slash so that this also checks its encoding: sent back raw or not
    // at all, it would bring the first page again.
    const bool second = r.query().find("continuation-token=tok%2F1") != std::string::npos;
    // "runs/" itself is the empty object that stands for the folder being listed; it must not
    // appear among the files.
    if (!second)
      return xml(200, 
                                page("<Contents><Key>runs/</Key><Size>0</Size></Contents>"
                                     "<Contents><Key>runs/b.fq</Key><Size>20</Size></Contents>"
                                     "<CommonPrefixes><Prefix>runs/2024/</Prefix></CommonPrefixes>",
                                     true, "tok/1"));
    // This page holds the names that sort first, A.fq and 2023, so the expected order comes out
    // only if sorting happens after both pages are gathered.
    return xml(200, 
                              page("<Contents><Key>runs/A.fq</Key><Size>5</Size></Contents>"
                                   "<CommonPrefixes><Prefix>runs/2023/</Prefix></CommonPrefixes>",
                                   false, ""));
  });
  set_session(cloud_config("lab-data"));
  json answer = test::run_to_end(input_browse_answer(std::string("runs/")));
  // The parent of "runs/" is the empty string, meaning the top of the bucket. Key order within an
  // object does not matter here, but the order of the arrays does.
  EXPECT_EQ(answer, json::parse(R"({"cwd":"runs/","files":[{"name":"A.fq","path":"runs/A.fq","size":5},
      {"name":"b.fq","path":"runs/b.fq","size":20}],"folders":[{"name":"2023","path":"runs/2023/"},
      {"name":"2024","path":"runs/2024/"}],"ok":true,"parent":"","source":"s3"})"));
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The delimiter makes S3 fold deeper keys into common prefixes, which become the folders;
  // without it the whole tree under the prefix would be listed.
  EXPECT_NE(requests[0].target.find("list-type=2"), std::string::npos);
  EXPECT_NE(requests[0].target.find("delimiter=%2F"), std::string::npos);
  EXPECT_NE(requests[0].target.find("prefix=runs%2F"), std::string::npos);
  EXPECT_TRUE(requests[0].header("Authorization").value_or("").starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"));
  EXPECT_EQ(answer.dump().find("secret"), std::string::npos);
}

TEST_F(InputBrowseS3, TopOfTheBucketAndFailures) {
  stub.set_handler([](const test::StubRequest&) {
    return xml(200,  page("", false, ""));
  });
  set_session(cloud_config("lab-data"));
  json top = test::run_to_end(input_browse_answer(std::nullopt));
  EXPECT_EQ(top["cwd"], "");
  // Null means there is nowhere further up, unlike the empty string that a first-level folder has
  // as its parent.
  EXPECT_TRUE(top["parent"].is_null());
  EXPECT_EQ(top["source"], "s3");

  // A bucket name of blanks counts as none chosen, and the failure arrives as an ordinary answer
  // with ok false.
  set_session(cloud_config("  "));
  EXPECT_EQ(test::run_to_end(input_browse_answer(std::nullopt)),
            json::parse(R"({"error":"No S3 bucket is selected in Brindlex.","ok":false})"));

  stub.set_handler([](const test::StubRequest&) {
    return xml(403, 
                              "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>");
  });
  set_session(cloud_config("lab-data"));
  json denied = test::run_to_end(input_browse_answer(std::string("x/")));
  EXPECT_EQ(denied["ok"], false);
  // The wording is left open; what matters is that the 403 reaches the page as some message.
  EXPECT_FALSE(denied["error"].get<std::string>().empty());

  input_session_lock().set(std::nullopt);
  EXPECT_EQ(test::run_to_end(input_browse_answer(std::nullopt)),
            json::parse(R"({"error":"No input session is active.","ok":false})"));
}

TEST(InputBrowseSsh, ListingAndParents) {
  // The first line is the folder, then each entry is kind, size and name between tabs. The name is
  // all that follows the second tab, so "a\tb.fq" keeps its own. A size that is no number reads as
  // 0, and a line with too few parts is dropped.
  EXPECT_EQ(ssh_listing_answer("/home/u/data\nd\t0\tsub dir\nf\t12\ta\tb.fq\nf\tx\tbad\nshort\tline\n"),
            json::parse(R"({"cwd":"/home/u/data","files":[{"name":"a\tb.fq","path":"/home/u/data/a\tb.fq","size":12},
                {"name":"bad","path":"/home/u/data/bad","size":0}],"folders":[{"name":"sub dir","path":"/home/u/data/sub dir"}],
                "ok":true,"parent":"/home/u","source":"ssh"})"));
  // Joining to the root must not double the slash into "//etc".
  EXPECT_EQ(ssh_listing_answer("/\nd\t0\tetc\n")["folders"][0]["path"], "/etc");
  // The root has no parent; the fallback "x" makes that visible.
  EXPECT_TRUE(ssh_parent("/").value_or("x") == "x");
  EXPECT_EQ(ssh_parent("/home"), "/");
  // The slash at the end does not count as a level: "runs/2024/" goes up to "runs/", "runs" to the
  // top, and the top has no parent.
  EXPECT_EQ(s3_parent("runs/2024/"), "runs/");
  EXPECT_EQ(s3_parent("runs"), "");
  EXPECT_EQ(s3_parent(""), std::nullopt);
  // A quoted "~" is not expanded by a shell, so the command names $HOME instead. As pwd runs only
  // after cd succeeds, its line is what the reader takes for the folder.
  EXPECT_TRUE(input_browse_command(std::string("~")).starts_with("cd \"$HOME\" 2>/dev/null && pwd"));
}

// A folder that cannot be entered lists nothing and fails, so the page says it cannot be listed
// (the listing once ran on in the folder the shell was in); one named like an option of cd is
// entered, not read as one ("-P" alone would go home, here the folder above it).
TEST(InputBrowseSsh, AFolderThatCannotBeEnteredListsNothing) {
  test::UtilityHosts hosts;
  const std::filesystem::path dir = hosts.fixture("login");
  std::filesystem::create_directories(dir / "-P" / "in");
  std::ofstream(dir / "-P" / "x.fq") << "xyz";
  // Lies one level above "-P", so it would show up if the command listed the wrong folder.
  std::ofstream(dir / "top.fq") << "t";
  for (const auto& host : hosts.every_userland()) {
    SCOPED_TRACE(host.name);
    const RemoteOutput gone = hosts.run(host, input_browse_command(std::string("gone")), dir.string());
    EXPECT_NE(gone.exit_status, 0);
    // Not even the folder line may be printed, or the reader would take the output for an empty
    // folder.
    EXPECT_EQ(gone.output, "");
    const RemoteOutput dashed = hosts.run(host, input_browse_command(std::string("-P")), dir.string());
    ASSERT_EQ(dashed.exit_status, 0) << dashed.output;
    const json answer = ssh_listing_answer(dashed.output);
    EXPECT_EQ(answer["cwd"], (dir / "-P").string());
    // The path is pasted into the JSON text unescaped, which works as long as the fixture path
    // holds no quote or backslash.
    EXPECT_EQ(answer["folders"], json::parse(R"([{"name":"in","path":")" + (dir / "-P").string() + R"(/in"}])"));
    EXPECT_EQ(answer["files"], json::parse(R"([{"name":"x.fq","path":")" + (dir / "-P").string() + R"(/x.fq","size":3}])"));
  }
}

// The listing command run by a real bash over a folder whose file name holds a line break and
// listing-shaped text: no made-up entry reaches the page. The sizes come the same with GNU's
// utilities and with BusyBox's.
TEST(InputBrowseSsh, AFileNameWithALineBreakMakesUpNoEntry) {
  test::UtilityHosts hosts;
  const std::filesystem::path dir = hosts.fixture("data");
  std::filesystem::create_directories(dir / "real");
  std::ofstream(dir / "x.fq") << "xyz";
  // Printed as it is, this name would end one line after "a" and start another, "d", "0", "ghost",
  // which reads as a folder.
  std::ofstream(dir / "a\nd\t0\tghost") << "x";
  for (const auto& host : hosts.hosts()) {
    const RemoteOutput out = hosts.run(host, input_browse_command(dir.string()), dir.string(), "", "bash");
    ASSERT_EQ(out.exit_status, 0) << host.name << out.output;
    json answer = ssh_listing_answer(out.output);
    EXPECT_EQ(answer["folders"], json::parse(R"([{"name":"real","path":")" + dir.string() + R"(/real"}])"))
        << host.name << out.output;
    // The file with the line break is left out altogether, not shown under a shortened name.
    EXPECT_EQ(answer["files"], json::parse(R"([{"name":"x.fq","path":")" + dir.string() + R"(/x.fq","size":3}])"))
        << host.name << out.output;
  }
}
