// cleanup_failed and delete_pipeline called directly on a ToolSet against the SSH test host
// and its Docker engine: real containers, real images, files owned by root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/docker_image_lock.hpp"
#include "tools/cleanup_tools.hpp"
#include "tools/tool_fixture.hpp"

namespace brindlex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::call;
using test::q;

// Last line of each cleanup_failed answer compared in full below, also when there was no image to
// remove. Refusals do not carry it.
constexpr const char* kPrune = "Pruned dangling images from incomplete builds.";

// Each test gets a fresh suffix in `id`, and the image, container and canary names are built from
// it, so tests on one shared engine do not touch each other's objects. The helpers set up
// containers, images and files on the host, cleanup() and remove() make the tool call under the
// image lock, and TearDown() removes whatever is left, using the names recorded in `containers`
// and `top_level`.
class CleanupTools : public test::RemoteToolTest {
 protected:
  CleanupTools() : RemoteToolTest("cleanup") {}
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function. The macro ends this one
    // too, before `dir` and `host` are used.
    ASSERT_NO_FATAL_FAILURE(RemoteToolTest::SetUp());
    id = test::unique_suffix();
    image = "brindlex-h11test-" + id + ":latest";
    out = dir + "/pipelines_output";
    pipes = dir + "/pipelines";
    // Relative paths work here because sh runs in `dir`; these are the directories that `out` and
    // `pipes` name absolutely.
    sh("mkdir -p pipelines_output pipelines");
  }

  void TearDown() override {
    // Containers go first, since rmi without -f refuses an image that a container still uses.
    // Failures are ignored because a passing test has often removed these objects already.
    for (const auto& name : containers) root("docker rm -f " + q(name) + " >/dev/null 2>&1");
    root("docker rmi " + q(image) + " >/dev/null 2>&1");
    for (const auto& path : top_level) root("rm -rf -- " + q(path));
    // Root-owned leftovers inside the scratch directory.
    root("rm -rf -- " + q(dir));
  }

  test::CommandResult root(const std::string& command) { return host->run_as_root(command); }
  // Asked as root, so directory permissions cannot make an existing file look absent. test -e
  // follows symlinks.
  bool exists(const std::string& path) { return root("test -e " + q(path)).status == 0; }

  // An image of its own (a label makes a new image id), so that Docker's ancestor filter matches
  // only this test's containers on the shared engine.
  // A prune by something that takes no image lock can still take the new layer mid-build ("failed
  // to get digest"), so the build is tried again until it holds.
  void build_image() {
    // Held over all attempts and released on return, so a later cleanup() can take the same lock
    // exclusively.
    test::DockerImageLock lock(test::DockerImageLock::Mode::Shared);
    for (int attempt = 0; attempt < 3; ++attempt) {
      // The Dockerfile arrives on stdin ("-"), so there is no build context. The doubled backslash
      // leaves \n for printf on the host to expand.
      auto r = root("printf 'FROM alpine\\nLABEL brindlex.test=" + id + "\\n' | docker build -q -t " + q(image) + " -");
      // Exit status 0 is not enough: the tag must also be listed afterwards, otherwise the next
      // attempt runs.
      if (r.status == 0 && image_exists()) return;
    }
    FAIL() << "could not build " << image;
  }
  // docker images -q succeeds even when nothing matches, so the output decides and not the exit
  // status.
  bool image_exists() { return !root("docker images -q " + q(image)).output.empty(); }

  // A container of the image that runs until stopped (and stops at once on SIGTERM).
  void start_container(const std::string& name) {
    // Recorded before the run, so TearDown() also removes a container that was created but failed
    // to start.
    containers.push_back(name);
    // The shell is PID 1 in the container, where SIGTERM has no effect without a handler, and
    // docker stop would wait out its grace period. The trap runs when the current sleep 1 returns,
    // so the stop takes about a second at most.
    auto r = root("docker run -d --name " + q(name) + " " + q(image) +
                  " sh -c 'trap \"exit 0\" TERM; while :; do sleep 1; done'");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // A stopped container of a run of the image, labelled as execute_pipeline labels it.
  void stopped_container(const std::string& name) {
    containers.push_back(name);
    // Without -d the command returns only after `true` has exited, and without --rm the exited
    // container stays, so it is already stopped when this helper returns.
    auto r = root("docker run --name " + q(name) + " --label " + q("org.brindlex.image=" + image) + " " + q(image) + " true");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  bool container_running(const std::string& name) {
    // Docker treats the name filter as a pattern and stores names with a leading slash.
    // Unanchored, "run-1" would also match "run-1-run". Without -a only running containers are
    // listed.
    return !root("docker ps -q --filter name=^/" + name + "$").output.empty();
  }

  // Files that a pipeline container wrote as root into `path` (created first as the account).
  void root_owned_files(const std::string& path) {
    // If the directory were missing, Docker would create the bind source itself, owned by root.
    sh("mkdir -p " + q(path));
    auto r = root("docker run --rm -v " + q(path + ":/out") +
                  " alpine sh -c 'mkdir -p /out/results/deep && touch /out/x /out/results/deep/y'");
    ASSERT_EQ(r.status, 0) << r.output;
    // Checks the precondition: the account must fail to delete the tree. /out/x alone would not
    // prove it, because the account owns the parent directory and may unlink x; results/deep/y
    // sits in a directory owned by root.
    ASSERT_NE(host->run_as_user("rm -rf " + q(path + "/results")).status, 0) << "files are not root-owned";
  }

  // A directory with a file beside the target, which must survive every call.
  std::string canary(const std::string& path) {
    root("mkdir -p " + q(path) + " && echo keep > " + q(path + "/keep"));
    return path + "/keep";
  }

  // cleanup_failed prunes the dangling images of the whole engine.
  mcp::ToolResult cleanup(const std::string& run, std::optional<bool> remove_output = std::nullopt,
                          std::optional<bool> stop_running = std::nullopt) {
    // Exclusive, so the prune cannot run while another test builds or removes an image under the
    // shared lock.
    test::DockerImageLock lock(test::DockerImageLock::Mode::Exclusive);
    // An absent option is passed on as absent, so the tool's own defaults apply: keep the output,
    // and refuse while containers run.
    return call(cleanup_failed(*server, CleanupFailedParams{image, run, remove_output, stop_running}));
  }
  // delete_pipeline's rmi fails when a prune deletes the image it has just untagged.
  mcp::ToolResult remove(const std::string& path, std::optional<std::string> image_name) {
    // Shared is enough: it keeps prunes out, while other shared holders may work alongside.
    test::DockerImageLock lock(test::DockerImageLock::Mode::Shared);
    return call(delete_pipeline(*server, DeletePipelineParams{path, std::move(image_name)}));
  }

  // `out` and `pipes` are absolute, as the answers print them.
  std::string id, image, out, pipes;
  // Names and paths for TearDown(). `top_level` holds directories directly under "/", which
  // removing `dir` would not reach.
  std::vector<std::string> containers, top_level;
};

// ---- cleanup_failed ----

TEST_F(CleanupTools, DefaultsRemoveContainerAndImageButKeepOutput) {
  build_image();
  const std::string run = "run-" + id;
  // The container is named after the run with "-run" appended: run "run-ab" has container
  // "run-ab-run".
  stopped_container(run + "-run");
  sh("mkdir -p pipelines_output/" + run + " && echo done > pipelines_output/" + run + "/step1.txt");

  auto r = cleanup(run);
  EXPECT_FALSE(r.is_error);
  // Comparing the whole text also fixes the order of the steps and shows that no "Stopped running
  // containers" line appears when nothing was running.
  EXPECT_EQ(r.text, "Removed stopped container: " + run +
                        "-run\nOutput directory preserved (Snakemake will resume from completed steps): " + out + "/" +
                        run + "\nRemoved Docker image: " + image + "\n" + kPrune);
  EXPECT_FALSE(host->container_exists(run + "-run"));
  EXPECT_FALSE(image_exists());
  EXPECT_TRUE(exists(out + "/" + run + "/step1.txt"));
}

TEST_F(CleanupTools, StopsRunningRunAndRemovesRootOwnedOutput) {
  build_image();
  const std::string run = "run-" + id;
  const std::string run_dir = out + "/" + run;
  // Files the account cannot delete force the removal through a Docker container, which the
  // expected answer names.
  root_owned_files(run_dir);
  const std::string keep = canary(out + "/other-run");
  start_container(run + "-run");

  auto r = cleanup(run, true, true);
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.text, "Stopped running containers for image: " + image + "\nRemoved stopped container: " + run +
                        "-run\nRemoved output directory via Docker (root-owned files): " + run_dir +
                        "\nRemoved Docker image: " + image + "\n" + kPrune);
  EXPECT_FALSE(host->container_exists(run + "-run"));
  EXPECT_FALSE(image_exists());
  // Re-created empty, owned by the account, for a fresh start.
  EXPECT_EQ(host->run_as_user("ls -A " + q(run_dir)).output, "");
  // This also proves that the directory exists, which an empty listing alone might not.
  EXPECT_EQ(host->run_as_user("stat -c %U " + q(run_dir)).output, host->user() + "\n");
  EXPECT_TRUE(exists(keep));
}

TEST_F(CleanupTools, RemovesOutputOwnedByTheAccount) {
  const std::string run = "run-" + id;
  // No image is built in this test, so the answer must report it as already clean without turning
  // into an error.
  sh("mkdir -p pipelines_output/" + run + "/logs && touch pipelines_output/" + run + "/logs/a");
  auto r = cleanup(run, true);
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.text, "Removed output directory: " + out + "/" + run + "\nDocker image not found (already clean): " +
                        image + "\n" + kPrune);
  // Here the directory stays away, unlike after the removal via Docker, which leaves an empty one.
  EXPECT_FALSE(exists(out + "/" + run));
}

TEST_F(CleanupTools, RefusesWhileContainersRunUnlessAskedToStop) {
  build_image();
  const std::string run = "run-" + id;
  sh("mkdir -p pipelines_output/" + run + " && touch pipelines_output/" + run + "/partial");
  start_container(run + "-run");

  // Leaving the option out and passing false must both refuse. The second round meets the state
  // the first one left, so a refusal that changed something would show.
  for (std::optional<bool> stop : {std::optional<bool>{}, std::optional<bool>{false}}) {
    auto r = cleanup(run, true, stop);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, "Cannot clean up: image '" + image +
                          "' has running containers. Pass stop_running=true to stop them first, or stop them "
                          "manually.");
  }
  // The calls asked for the output to be removed, so the surviving file shows that running
  // containers are checked before anything is deleted.
  EXPECT_TRUE(container_running(run + "-run"));
  EXPECT_TRUE(image_exists());
  EXPECT_TRUE(exists(out + "/" + run + "/partial"));
}

TEST_F(CleanupTools, MissingOutputAndImageAreAlreadyClean) {
  const std::string run = "gone-" + id;
  auto r = cleanup(run, true, false);
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.text, "Output directory not found (already clean): " + out + "/" + run +
                        "\nDocker image not found (already clean): " + image + "\n" + kPrune);
}

TEST_F(CleanupTools, RefusesRunNamesThatAreNotContainerNames) {
  build_image();
  // This is where run "../x" would lead: pipelines_output/../x is `dir`/x.
  const std::string keep = canary(dir + "/x");
  // Covers the empty name, the directory itself and its parent, nested and absolute paths, a
  // leading '-' or '.', and characters with a meaning to the shell. Both options are true, so only
  // the name can cause the refusal.
  for (const char* run : {"", ".", "..", "../x", "a/b", "/x", "-x", ".hidden", "a b", "x;rm"}) {
    auto r = cleanup(run, true, true);
    EXPECT_TRUE(r.is_error) << run;
    EXPECT_EQ(r.text, std::string("Invalid run_name '") + run +
                          "': it must start with a letter or digit and hold only letters, digits, '_', '.' and '-'");
  }
  EXPECT_TRUE(exists(keep));
  EXPECT_TRUE(image_exists()) << "a refused call must run nothing";
}

// With an empty or "/" output base the run directory would be a top-level directory of the host,
// removed with root rights by the container fallback.
TEST_F(CleanupTools, RefusesOutputDirectoriesOutsideTheOutputBase) {
  build_image();
  const std::string top = "brindlex-h11-canary-" + id;
  top_level.push_back("/" + top);
  // World-writable, so file permissions do not protect the canary: if it survives, the tool did
  // not try to delete it.
  root("mkdir -p /" + top + " && echo keep > /" + top + "/keep && chmod 0777 /" + top);

  struct Case {
    std::string repo_path, output_dir, run, reason;
  };
  // In the first four cases the run directory would be "/" plus `top`. The message shows '' even
  // for "/", and "/tmp/.." is recognised as the root only once resolved. The last case has a valid
  // base, but the run name is a symlink that leads out of it.
  const std::vector<Case> cases = {
      {"", "", top, "the base directory '' is empty or the root directory"},
      {"", "/", top, "the base directory '' is empty or the root directory"},
      {dir, "/", top, "the base directory '' is empty or the root directory"},
      {"", "/tmp/..", top, "the base directory '/tmp/..' resolves to the root directory"},
      {dir, "pipelines_output", "escape",
       "'" + out + "/escape' (resolved: '/" + top + "') is not inside '" + out + "' (resolved: '" + out + "')"},
  };
  sh("ln -s /" + top + " pipelines_output/escape");
  for (const auto& c : cases) {
    settings.repo_path = c.repo_path;
    settings.output_dir = c.output_dir;
    // Saved before each call, so the tool works with this case's directories.
    save();
    auto r = cleanup(c.run, true, true);
    EXPECT_TRUE(r.is_error) << c.output_dir;
    EXPECT_EQ(r.text, "Refusing to remove the output directory of run '" + c.run + "': " + c.reason);
  }
  // One check after the loop covers all cases, since a deletion in any of them would still show
  // here.
  EXPECT_TRUE(exists("/" + top + "/keep"));
  EXPECT_TRUE(image_exists()) << "a refused call must run nothing";

  // Without remove_output nothing is deleted, so an empty base is no reason to refuse.
  settings.repo_path = "";
  settings.output_dir = "";
  save();
  // This call is accepted and goes on to the image, so only the output line is checked.
  auto kept = cleanup(top);
  EXPECT_FALSE(kept.is_error);
  EXPECT_THAT(kept.text, HasSubstr("Output directory preserved"));
  EXPECT_TRUE(exists("/" + top + "/keep"));
}

// A host that cannot be asked is no answer: no "Output directory preserved", nothing claimed.
TEST_F(CleanupTools, UnreachableHostIsNoAnswer) {
  settings.ssh_port = 1;
  save();
  // Both tools are called directly, without cleanup() or remove(): the connection fails before any
  // Docker command, so no image lock is needed.
  EXPECT_THAT(test::unreachable_error(cleanup_failed(*server, CleanupFailedParams{image, "run-" + id, true, true})),
              HasSubstr("(after 3 attempts)"));
  EXPECT_THAT(test::unreachable_error(delete_pipeline(*server, DeletePipelineParams{pipes + "/p", image})),
              HasSubstr("(after 3 attempts)"));
}

// ---- delete_pipeline ----

TEST_F(CleanupTools, DeletesPipelineWithImageContainersAndRootOwnedFiles) {
  build_image();
  const std::string pipeline = pipes + "/p-" + id;
  root_owned_files(pipeline);
  const std::string keep = canary(pipes + "/other");
  // These container names have no link to the pipeline's name; delete_pipeline has to find them
  // through the image.
  start_container("h11-running-" + id);
  stopped_container("h11-stopped-" + id);

  // Docker's short ids, as `docker ps` gives them and docker stop and rm echo them.
  auto id_of = [&](const std::string& name) {
    return host->run_as_root("docker inspect -f '{{.Id}}' " + q(name)).output.substr(0, 12);
  };
  // Read before the call, because the containers are gone afterwards.
  const std::string running = id_of("h11-running-" + id), stopped = id_of("h11-stopped-" + id);
  auto r = remove(pipeline, image);
  EXPECT_FALSE(r.is_error);
  // Only the running container is listed as stopped, but both are listed as removed, in sorted
  // order. std::min and std::max reproduce that order, as the ids differ on each run.
  EXPECT_EQ(r.text, "Stopped containers of image " + image + ": " + running + "\nRemoved containers of image " + image +
                        ": " + std::min(running, stopped) + " " + std::max(running, stopped) +
                        "\nRemoved Docker image: " + image +
                        "\nRemoved pipeline directory via Docker (root-owned files): " + pipeline);
  EXPECT_FALSE(host->container_exists("h11-running-" + id));
  EXPECT_FALSE(host->container_exists("h11-stopped-" + id));
  EXPECT_FALSE(image_exists());
  EXPECT_FALSE(exists(pipeline));
  EXPECT_TRUE(exists(keep));
}

TEST_F(CleanupTools, DeletesOnlyTheDirectoryItself) {
  struct Case {
    std::string given;
    bool root_owned;
    std::string line;
  };
  const std::string a = pipes + "/a-" + id, b = pipes + "/b-" + id, c = pipes + "/c-" + id;
  // Plain path, trailing slash, and a detour through "x/..", where x is never created. Each answer
  // repeats the path as given, not its resolved form.
  const std::vector<Case> cases = {
      {a, false, "Removed pipeline directory: " + a},
      {b + "/", true, "Removed pipeline directory via Docker (root-owned files): " + b + "/"},
      {pipes + "/x/../c-" + id, true, "Removed pipeline directory via Docker (root-owned files): " + pipes + "/x/../c-" + id},
  };
  const std::string keep = canary(pipes + "/other");
  for (const auto& path : {a, b, c}) sh("mkdir -p " + q(path) + " && touch " + q(path + "/Snakefile"));
  // `a` stays owned by the account and is removed directly; `b` and `c` need the removal via
  // Docker.
  root_owned_files(b);
  root_owned_files(c);
  for (const auto& t : cases) {
    // Without an image name the answer holds the directory line alone, with nothing about
    // containers or images.
    auto r = remove(t.given, std::nullopt);
    EXPECT_FALSE(r.is_error) << t.given;
    EXPECT_EQ(r.text, t.line);
  }
  for (const auto& path : {a, b, c}) EXPECT_FALSE(exists(path)) << path;
  EXPECT_TRUE(exists(keep));
  // The base must survive, although one of the given paths climbs with "..".
  EXPECT_TRUE(exists(pipes));
}

TEST_F(CleanupTools, MissingImageAndDirectoryAreReportedWithoutError) {
  const std::string pipeline = pipes + "/never-" + id;
  auto r = remove(pipeline, image);
  EXPECT_FALSE(r.is_error);
  // Each of the four steps reports that it found nothing, and none of them makes the answer an
  // error.
  EXPECT_EQ(r.text, "No running containers of image " + image + " to stop.\nNo containers of image " + image +
                        " to remove.\nDocker image not found (already removed): " + image +
                        "\nPipeline directory not found: " + pipeline);
}

TEST_F(CleanupTools, DeleteFailureIsAnError) {
  // A mount point inside the directory cannot be removed, not even by root in a container.
  const std::string pipeline = pipes + "/busy-" + id;
  sh("mkdir -p " + q(pipeline + "/mnt"));
  auto mounted = root("mount -t tmpfs h11test " + q(pipeline + "/mnt"));
  // Mounting needs privileges that even root may lack, for example inside a container, so the test
  // is skipped there.
  if (mounted.status != 0) GTEST_SKIP() << "cannot mount here: " << mounted.output;
  auto r = remove(pipeline, std::nullopt);
  // Unmounted before the checks, so TearDown() can remove the scratch directory whatever their
  // outcome.
  root("umount " + q(pipeline + "/mnt"));
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(r.text, StartsWith("Failed to remove pipeline directory: "));
}

TEST_F(CleanupTools, DeleteRefusesPathsOutsideThePipelinesBase) {
  build_image();
  const std::string top = "brindlex-h11-canary-" + id;
  top_level.push_back("/" + top);
  root("mkdir -p /" + top + " && echo keep > /" + top + "/keep && chmod 0777 /" + top);
  const std::string keep_out = canary(dir + "/pipelines_output/run1");
  sh("ln -s /" + top + " pipelines/escape");

  struct Case {
    std::string repo_path, pipelines_dir, path, reason;
  };
  // The first two cases have an empty or root base. The others have a valid base and a path that
  // is the base itself, climbs out with ".." (pipelines/../pipelines_output/run1 is
  // pipelines_output/run1), leaves through a symlink, or is "/".
  const std::vector<Case> cases = {
      {"", "", "/" + top, "the base directory '' is empty or the root directory"},
      {dir, "/", "/" + top, "the base directory '' is empty or the root directory"},
      {dir, "pipelines", pipes, "'" + pipes + "' (resolved: '" + pipes + "') is not inside '" + pipes + "' (resolved: '" + pipes + "')"},
      {dir, "pipelines", pipes + "/../pipelines_output/run1",
       "'" + pipes + "/../pipelines_output/run1' (resolved: '" + dir + "/pipelines_output/run1') is not inside '" +
           pipes + "' (resolved: '" + pipes + "')"},
      {dir, "pipelines", pipes + "/escape",
       "'" + pipes + "/escape' (resolved: '/" + top + "') is not inside '" + pipes + "' (resolved: '" + pipes + "')"},
      {dir, "pipelines", "/",
       "'/' (resolved: '/') is not inside '" + pipes + "' (resolved: '" + pipes + "')"},
  };
  for (const auto& c : cases) {
    settings.repo_path = c.repo_path;
    settings.pipelines_dir = c.pipelines_dir;
    save();
    // The image is passed each time, so its survival shows that the path is checked before the
    // containers and the image are touched.
    auto r = remove(c.path, image);
    EXPECT_TRUE(r.is_error) << c.path;
    EXPECT_EQ(r.text, "Refusing to delete pipeline directory '" + c.path + "': " + c.reason);
  }
  EXPECT_TRUE(exists("/" + top + "/keep"));
  EXPECT_TRUE(exists(keep_out));
  EXPECT_TRUE(exists(pipes));
  EXPECT_TRUE(image_exists()) << "a refused call must run nothing";
}

TEST_F(CleanupTools, DeleteTranslatesWindowsPaths) {
  settings.repo_path = "";
  // An absolute pipelines directory works with an empty repo path: the base is then neither empty
  // nor the root.
  settings.pipelines_dir = "/mnt/c/Users/me/pipelines";
  save();
  auto r = remove("C:\\Users\\me\\pipelines\\p", std::nullopt);
  EXPECT_FALSE(r.is_error);
  // The drive letter becomes /mnt/c and the backslashes become slashes. "Not found" instead of a
  // refusal shows that the path was translated before it was compared with the base.
  EXPECT_EQ(r.text, "Pipeline directory not found: /mnt/c/Users/me/pipelines/p");
}

}  // namespace
}  // namespace brindlex
