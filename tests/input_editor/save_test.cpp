// The input save against the real SSH test host: links, the line-by-line rewrite that leaves
// every unchanged byte alone, and the refusals that keep a save from linking or writing wrongly.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "input_editor/endpoints.hpp"
#include "core/config.hpp"
#include "input_editor/session.hpp"
#include "support/run_to_end.hpp"
#include "support/s3_stand_in.hpp"
#include "support/temp_home.hpp"
#include "support/test_host.hpp"
#include "viewer/viewer.hpp"

using namespace brindlex;
using namespace brindlex::viewer;
using nlohmann::json;

namespace {

class InputSave : public ::testing::Test {
 protected:
  void SetUp() override {
    host = &test::TestHost::get();
    dir = host->make_remote_dir("input-save");
    config = host->config(test::AuthKind::Key);
    config.repo_path = dir;
    config.plugins_dir = (home.path() / "plugins").string();
    // Opening a browser becomes a successful no-op, so a test run starts no real one.
    set_browser_opener([](const std::string&) -> Result<void> { return {}; });
    // Two different files share the base name r.fq on purpose: a link takes its file's base name,
    // so choosing both must collide.
    sh("mkdir -p pipe data/a data/b && printf 'x' > data/a/r.fq && printf 'y' > data/b/r.fq");
  }
  // The opener is set through a free function and not held by the fixture, so it has to be put
  // back here or it would outlast the test.
  void TearDown() override {
    set_browser_opener({});
    host->run_as_user("rm -rf " + quote_word(dir));
  }

  // Settings for the cloud machine behind `sshd`, its bucket the input source.
  void use_cloud(const test::StandInSshd& sshd) {
    // This assignment replaces the whole config, so repo_path has to be set again. No bucket is
    // chosen here; the caller sets aws_bucket before it opens a session.
    config = host->config(test::AuthKind::Key, sshd.port());
    config.repo_path = dir;
    config.connection_type = "cloud";
    config.cloud_provider = "aws";
  }

  // A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
  // runs on.
  void sh(const std::string& command) {
    auto r = host->run_as_user("cd " + quote_word(dir) + " && " + command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
  }
  std::string cat(const std::string& rel) { return host->run_as_user("cat " + quote_word(dir + "/" + rel)).output; }
  // The text is an argument to printf '%s' and not its format, so backslashes and percent signs in
  // it are not interpreted and no newline is added.
  void write_config(const std::string& text) {
    auto r = host->run_as_user("printf '%s' " + quote_command(text) + " > " + quote_word(dir + "/pipe/config.yaml"));
    ASSERT_EQ(r.status, 0) << r.output;
  }

  // A fresh session for the pipeline and the id its configuration answer carries.
  std::string open_session() {
    // The configuration has to be shown first; the answer then carries the session id. EXPECT is
    // used because ASSERT cannot return from a function with a result. Without an id in the answer
    // the result is an empty string.
    auto opened = test::run_to_end(show_input_config(config, dir + "/pipe", {}));
    EXPECT_TRUE(opened.has_value()) << opened.error();
    json answer = test::run_to_end(input_config_answer());
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer.value("session", "");
  }

  // A field's braces hold key, value, is_file and type, in that order.
  json save(std::vector<InputSaveField> fields, std::optional<std::string> session) {
    return test::run_to_end(input_save_answer(InputSaveBody{std::move(fields), std::move(session)}));
  }

  test::TestHost* host = nullptr;
  test::TempHome home;
  std::string dir;
  AppConfig config;
};

}  // namespace

// The numbers are spelled so that parsing and printing them again would alter them: +5 would lose
// its sign, and 1e400 does not fit a double. They survive only if an unchanged value leaves its
// line untouched.
TEST_F(InputSave, OnlyChangedLinesAreWrittenAndEveryOtherByteStays) {
  const std::string original =
      "# Samples\r\nsamples:\r\n  - a\r\nratio: +5\r\nlimit: nan\r\nhuge: 1e400\r\nreads: /x/old.fq  # reads\r\n"
      "name: old\r\nflow: [1, 2]\r\n";
  write_config(original);
  const std::string id = open_session();
  // samples and flow are lists in the file. Their lines are expected to stay as they are, even
  // though flow is sent with the text "changed".
  json answer = save({{"samples", "", false, "string"},
                      {"ratio", "+5", false, "int"},
                      {"limit", "nan", false, "float"},
                      {"huge", "1e400", false, "float"},
                      {"flow", "changed", false, "string"},
                      {"reads", dir + "/data/a/r.fq", true, "string"},
                      {"name", "two\nlines: injected\ttab", false, "string"}},
                     id);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["prepared"], json::array({"r.fq"}));
  EXPECT_EQ(answer["input_dir"], dir + "/pipelines_input");
  // Only reads and name differ from the original. The reads line keeps its two spaces, its comment
  // and its CRLF, and the line break and tab in name are escaped inside quotes, so "lines:
  // injected" cannot become a key of its own.
  EXPECT_EQ(cat("pipe/config.yaml"),
            "# Samples\r\nsamples:\r\n  - a\r\nratio: +5\r\nlimit: nan\r\nhuge: 1e400\r\nreads: \"/input/r.fq\"  # reads\r\n"
            "name: \"two\\nlines: injected\\ttab\"\r\nflow: [1, 2]\r\n");
  EXPECT_EQ(host->run_as_user("readlink " + quote_word(dir + "/pipelines_input/r.fq")).output, dir + "/data/a/r.fq\n");
  // The rewrite went through a temporary file that is gone again.
  EXPECT_EQ(host->run_as_user("ls -A " + quote_word(dir + "/pipe")).output, "config.yaml\n");

  // Saving the same form again changes nothing: the link is replaced, the file stays.
  const std::string after = cat("pipe/config.yaml");
  // The form now sends back /input/r.fq, the value the first save wrote, and the same session id
  // is good for a second save.
  ASSERT_EQ(save({{"reads", "/input/r.fq", true, "string"}, {"ratio", "+5", false, "int"}}, id)["ok"], true);
  EXPECT_EQ(cat("pipe/config.yaml"), after);
}

TEST_F(InputSave, ASymlinkStaysALinkAndTheModeStays) {
  // The link target is relative to pipe. Renaming a new file over pipe/config.yaml would turn the
  // link into a plain file, so the write has to reach real/config.yaml. Mode 0640 differs from the
  // 0644 a new file gets under the common umask 022.
  sh("mkdir -p real && printf 'name: old\\n' > real/config.yaml && chmod 0640 real/config.yaml && "
     "ln -s ../real/config.yaml pipe/config.yaml");
  ASSERT_EQ(save({{"name", "new", false, "string"}}, open_session())["ok"], true);
  EXPECT_EQ(host->run_as_user("readlink " + quote_word(dir + "/pipe/config.yaml")).output, "../real/config.yaml\n");
  EXPECT_EQ(cat("real/config.yaml"), "name: \"new\"\n");
  EXPECT_EQ(host->run_as_user("stat -c %a " + quote_word(dir + "/real/config.yaml")).output, "640\n");
  EXPECT_EQ(host->run_as_user("ls -A " + quote_word(dir + "/real")).output, "config.yaml\n");

  // A plain file keeps its mode too.
  sh("rm pipe/config.yaml && printf 'name: old\\n' > pipe/config.yaml && chmod 0640 pipe/config.yaml");
  ASSERT_EQ(save({{"name", "two", false, "string"}}, open_session())["ok"], true);
  EXPECT_EQ(cat("pipe/config.yaml"), "name: \"two\"\n");
  EXPECT_EQ(host->run_as_user("stat -c %a " + quote_word(dir + "/pipe/config.yaml")).output, "640\n");
}

TEST_F(InputSave, RefusalsWriteAndLinkNothing) {
  write_config("r1: a\nr2: b\nx: 1\n");
  const std::string id = open_session();
  struct Case {
    const char* name;
    std::vector<InputSaveField> fields;
    const char* error_start;
  };
  // The dot-dot path leads to the existing data/a/r.fq, so it is refused for its spelling and not
  // for a missing file. A path ending in a slash or a dot leaves no usable name for the link.
  const std::vector<Case> cases = {
      {"dot-dot segment", {{"r1", dir + "/data/../data/a/r.fq", true, "string"}}, "Cannot link the file for 'r1'"},
      {"empty base name", {{"r1", dir + "/data/a/", true, "string"}}, "Cannot link the file for 'r1'"},
      {"dot base name", {{"r1", dir + "/data/.", true, "string"}}, "Cannot link the file for 'r1'"},
      {"one name, two files",
       {{"r1", dir + "/data/a/r.fq", true, "string"}, {"r2", dir + "/data/b/r.fq", true, "string"}},
       "Two fields link different files under the same name 'r.fq'"},
      {"relative path typed", {{"r1", "data/a/r.fq", true, "string"}}, "The file for 'r1' must be an absolute path"},
  };
  for (const auto& c : cases) {
    json answer = save(c.fields, id);
    EXPECT_EQ(answer["ok"], false) << c.name;
    // Only the start is compared, as the message may go on with details.
    EXPECT_TRUE(answer.value("error", "").starts_with(c.error_start)) << c.name << ": " << answer.dump();
  }
  EXPECT_EQ(cat("pipe/config.yaml"), "r1: a\nr2: b\nx: 1\n");
  // Not even the input directory exists, so these checks come before anything is created on the
  // host.
  EXPECT_NE(host->run_as_user("test -e " + quote_word(dir + "/pipelines_input")).status, 0);

  // Two fields naming the same file share its link.
  json same = save({{"r1", dir + "/data/a/r.fq", true, "string"}, {"r2", dir + "/data/a/r.fq", true, "string"}}, id);
  // The clash is judged by the full source path: a/r.fq twice is one link, while a/r.fq with
  // b/r.fq was refused above.
  ASSERT_EQ(same["ok"], true) << same.dump();
  EXPECT_EQ(cat("pipe/config.yaml"), "r1: \"/input/r.fq\"\nr2: \"/input/r.fq\"\nx: 1\n");
}

TEST_F(InputSave, FailuresOnTheHostAreReported) {
  write_config("reads: a\n");
  std::string id = open_session();
  // A directory in the way of the link's name is never replaced (nor linked into).
  sh("mkdir -p pipelines_input/r.fq/inner");
  json blocked = save({{"reads", dir + "/data/a/r.fq", true, "string"}}, id);
  EXPECT_EQ(blocked, (json{{"error", "Refused: '" + dir + "/pipelines_input/r.fq' already exists and is a directory; "
                                     "only an existing symbolic link is replaced. Remove it or choose another name first."},
                           {"ok", false}}));
  EXPECT_EQ(cat("pipe/config.yaml"), "reads: a\n");
  // The removal runs only if inner is empty, so sh fails when the save put something into it.
  sh("test -z \"$(ls -A pipelines_input/r.fq/inner)\" && rm -r pipelines_input/r.fq");

  // An input directory that cannot be made.
  sh("rm -rf pipelines_input && printf 'file' > pipelines_input");
  // No field is a file here, yet the save still fails: the input directory is made even when there
  // is nothing to link.
  json no_dir = save({{"reads", "b", false, "string"}}, id);
  EXPECT_EQ(no_dir["ok"], false);
  EXPECT_TRUE(no_dir.value("error", "").starts_with("Cannot create the input directory: ")) << no_dir.dump();

  // A stale session id, and no config.yaml.
  sh("rm -f pipelines_input && rm pipe/config.yaml");
  // The plain file is out of the way by now, so the directory error cannot hide the one expected
  // below. A wrong id is refused even with no fields to save.
  EXPECT_EQ(save({}, "not-the-id")["ok"], false);
  json missing = save({}, id);
  EXPECT_TRUE(missing.value("error", "").starts_with("Cannot read config.yaml: ")) << missing.dump();
}

TEST_F(InputSave, BucketFilesAreLinkedFromTheCheckedMount) {
  test::StandInSshd sshd(*host);
  test::MountPointLease lease(*host);
  use_cloud(sshd);
  write_config("reads: a\nother: b\n");

  // A bucket that cannot be mounted: the save stops before any link.
  config.aws_bucket = "missing-bucket";
  // The relative path runs/r1.fq is accepted here, unlike on a plain host, because it names a file
  // within the bucket.
  json failed = save({{"reads", "runs/r1.fq", true, "string"}}, open_session());
  EXPECT_EQ(failed, json::parse(R"j({"error":"S3 mount failed: the bucket is not mounted at /home/ubuntu/s3input (see /tmp/brindlex-rclone-mount.log on the analysis machine)","ok":false})j"));
  EXPECT_EQ(cat("pipe/config.yaml"), "reads: a\nother: b\n");

  config.aws_bucket = "lab-data";
  // Drops the calls of the failed mount, so the record read below belongs to this session and save
  // alone.
  sshd.clear_calls();
  json answer = save({{"reads", "runs/r1.fq", true, "string"}, {"other", "x", false, "string"}}, open_session());
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["prepared"], json::array({"r1.fq"}));
  EXPECT_EQ(host->run_as_user("readlink " + quote_word(dir + "/pipelines_input/r1.fq")).output,
            "/home/ubuntu/s3input/runs/r1.fq\n");
  EXPECT_EQ(cat("pipe/config.yaml"), "reads: \"/input/r1.fq\"\nother: \"x\"\n");
  const std::string calls = sshd.calls();
  EXPECT_NE(calls.find("rclone [mount] [:s3,provider=AWS,env_auth=true,region=us-east-1:lab-data] [/home/ubuntu/s3input] "
                       "[--read-only]"),
            std::string::npos)
      << calls;
  // The last recorded call asks whether the mount point is really mounted, so the mount is checked
  // after rclone has run.
  EXPECT_TRUE(calls.ends_with("mountpoint [-q] [/home/ubuntu/s3input]\n")) << calls;

  // Without a link field the bucket is not mounted at all.
  sshd.clear_calls();
  // The empty record also shows that opening a session runs none of the recorded commands.
  ASSERT_EQ(save({{"other", "y", false, "string"}}, open_session())["ok"], true);
  EXPECT_EQ(sshd.calls(), "");
}

// A save after another bucket's mount: the earlier mount is taken down and the selected bucket
// mounted in its place, so the links point into the bucket the app names.
TEST_F(InputSave, BucketMountReplacesAnotherBucketsMount) {
  test::StandInSshd sshd(*host);
  test::MountPointLease lease(*host);
  use_cloud(sshd);
  write_config("reads: a\n");
  const std::string remote = "cat /home/ubuntu/s3input/remote.txt";

  config.aws_bucket = "first-data";
  json first = save({{"reads", "runs/r1.fq", true, "string"}}, open_session());
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(host->run_as_user(remote).output, ":s3,provider=AWS,env_auth=true,region=us-east-1:first-data\n");

  config.aws_bucket = "second-data";
  json second = save({{"reads", "runs/r2.fq", true, "string"}}, open_session());
  ASSERT_EQ(second["ok"], true) << second.dump();
  EXPECT_EQ(host->run_as_user(remote).output, ":s3,provider=AWS,env_auth=true,region=us-east-1:second-data\n");
  EXPECT_EQ(host->run_as_user("ls -A /home/ubuntu/s3input").output, "remote.txt\n");
}

TEST(InputSaveBody, Reading) {
  // A field may be an object or an array in the order key, value, is_file, type. The unknown key
  // "x" is ignored, and a missing type reads as empty.
  auto body = read_input_save_body(R"({"fields":[{"key":"a","value":"1","is_file":false},["b","2",true,"int"]],"x":1})");
  ASSERT_TRUE(body.has_value()) << body.error();
  ASSERT_EQ(body->fields.size(), 2u);
  EXPECT_EQ(body->fields[0].type, "");
  EXPECT_EQ(body->fields[1].type, "int");
  EXPECT_FALSE(body->session.has_value());
  // Repeating a key is an error, so neither of two field lists is silently preferred.
  EXPECT_FALSE(read_input_save_body(R"({"fields":[],"fields":[]})").has_value());
  EXPECT_FALSE(read_input_save_body(R"({"fields":[{"key":"a","value":1,"is_file":false}]})").has_value());
  EXPECT_FALSE(read_input_save_body(R"({})").has_value());
  // The body itself may be an array as well: the fields first, then the session id.
  EXPECT_TRUE(read_input_save_body(R"([[], "id"])").has_value());
}
