#pragma once
// Small pipeline images for the run tools' tests, built FROM the test host's local "alpine" image
// (nothing can be pulled). Each image's /usr/local/bin/snakemake is a shell script that prints what
// Snakemake prints on one path, so `docker run --entrypoint snakemake IMAGE ...` behaves like a
// pipeline run or a dry run (`-n` among the arguments) without Snakemake itself.
//
// Images are built once per Docker engine and content: the tag carries a hash of the Dockerfile and
// script, so an image from an earlier run with the same files is reused, and a changed script gets
// a new tag. Builds run under a lock file, so parallel test processes may ask at the same time.
// The images are shared by all tests: never remove them; tag a copy (tag_pipeline_image) when a
// test needs its own name and remove that copy.
//
// Usage:
//   auto image = brindlex::test::pipeline_image(brindlex::test::Behaviour::Success);
//   // e.g. "brindlex-testpipe-success:1a2b3c4d"; its pipeline name (find_pipeline_dir) is
//   // "testpipe-success", so a test whose pipelines base holds that directory gets it mounted.
#include <string>
#include <string_view>

namespace brindlex::test {

enum class Behaviour {
  // Run: "Building DAG of jobs...", writes /output/results/sample1.txt (root-owned, as the
  // container's root wrote it), then "2 of 2 steps (100%) done", exit 0.
  // Dry run (-n): the plan with each job's shell command (-p), then
  // "This was a dry-run (flag -n). The order of jobs does not reflect the order of execution.", exit 0.
  Success,
  // Run: job start lines, then "Error in rule align:" with its details and
  // "Exiting because a job execution failed. Look above for error message", exit 1.
  // Dry run: the same plan as Success, exit 0 (the fault shows only when the job runs).
  Failure,
  // Run and dry run: "Building DAG of jobs...", then
  // "Nothing to be done (all requested files are present and up to date).", exit 0.
  NothingToDo,
  // Run and dry run: a SyntaxError in /pipeline/Snakefile, exit 1 (nothing is planned or run).
  SnakefileError,
  // Run without /input/sample1.fastq: Snakemake's MissingInputException (no word "error" in it),
  // exit 1. Otherwise as Success.
  MissingInput,
  // Run: "Building DAG of jobs..." and a job start, then sleeps until stopped. SIGTERM (docker stop)
  // ends it with exit status 143; docker kill gives 137. Dry run: the Success plan, exit 0.
  LongRun,
};

// The tag of the image for `behaviour`, built on first use. Throws std::runtime_error with the
// build output when the build fails (e.g. no test host).
std::string pipeline_image(Behaviour behaviour);

// An image whose run prints "Building DAG of jobs..." and exits with `exit_code` (0..255) at once;
// dry run as Success. Tag "brindlex-testpipe-exit<code>:<hash>". Built and cached like the others.
std::string pipeline_exit_image(int exit_code);

// The real pipeline base: Debian bookworm with Snakemake, bwa, samtools and bcftools from Debian's
// packages (mmdebstrap from this machine's apt sources, then docker import; about 3 minutes and
// 450 MB the first time). Tag "brindlex-realbase:<hash of the package list and build script>", so
// it is built once per engine and reused while the list is unchanged. Throws like pipeline_image.
std::string real_base_image();

// Tags `image` also as `new_tag` (e.g. "brindlex-mytest-ab12:latest", for a test with its own
// pipeline name). The caller removes it with remove_image(new_tag); the shared image stays.
void tag_pipeline_image(const std::string& image, const std::string& new_tag);

// Removes one image tag (docker rmi); no error when it is missing.
void remove_image(const std::string& tag);

// The pipeline name that find_pipeline_dir derives from a tag: a leading "brindlex-" removed,
// cut before the first ":".
std::string pipeline_name_of(std::string_view image_tag);

}  // namespace brindlex::test
