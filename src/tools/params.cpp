/*
 * Binds each tool's argument names to the members of its record. Each def() builds one table whose
 * rows hold a field name, a pointer to the member that takes the value, the published description
 * and, on some rows, the mcp::Default::Declared mark. The table is made on the first call and the
 * same object is handed out afterwards. Field names equal member names throughout, so renaming a
 * member means changing its row as well. Defaults and allowed values quoted in a description are
 * text only; no row enforces them.
 */
#include "tools/params.hpp"

// Field descriptions are published in the input schemas and are all an assistant learns about a
// field, so each is kept exactly as worded.
namespace brindlex {

// The flag splits one tool into two calls: with it absent or false the tool answers with source
// code for review, and with it true the download happens. It is an optional bool, so the record
// can still tell a missing flag from an explicit false, although the published text treats both
// alike.
const mcp::RecordDef<DownloadParams>& DownloadParams::def() {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together. Later calls skip the construction and reuse the table.
  static const mcp::RecordDef<DownloadParams> d{"DownloadParams", {
      {"pipeline_id", &DownloadParams::pipeline_id,
       "Pipeline ID to download"},
      {"output_dir", &DownloadParams::output_dir,
       "Remote directory path (optional, defaults to configured pipelines directory)"},
      {"user_reviewed_warnings", &DownloadParams::user_reviewed_warnings,
       "Set to true ONLY after the AI has reviewed the pipeline's source\ncode (returned by the first call of this tool) for suspicious\npatterns and, if anything risky was found, the user has explicitly\nconfirmed they want to proceed anyway. The first call (with this\nflag absent or false) returns a code dump for review and does NOT\ndownload anything; the second call (with this flag true) performs\nthe actual download.", mcp::Default::Declared}
  }};
  // The reference stays valid after the return because the table has static storage, so a caller
  // may keep it without copying.
  return d;
}

// Two tools publish this one table, so the wording has to hold for both. A change meant for only
// one of them needs a record of its own.
const mcp::RecordDef<PipelineDirParams>& PipelineDirParams::def() {
  static const mcp::RecordDef<PipelineDirParams> d{"PipelineDirParams", {
      {"pipeline_dir", &PipelineDirParams::pipeline_dir,
       "Remote path to the pipeline directory on the SSH server"}
  }};
  return d;
}

// Both members are plain strings, so once the record is filled an omitted value and an empty one
// would look the same. The tag given here is the one a later check of the build has to repeat.
const mcp::RecordDef<BuildParams>& BuildParams::def() {
  static const mcp::RecordDef<BuildParams> d{"BuildParams", {
      {"pipeline_dir", &BuildParams::pipeline_dir,
       "Remote path to the pipeline directory (on the SSH server)"},
      {"image_name", &BuildParams::image_name,
       "Docker image name/tag"}
  }};
  return d;
}

// The name is the only link between this check and the build it asks about. It must be the same
// text that was passed to build_image, as the record carries no other identifier.
const mcp::RecordDef<CheckBuildParams>& CheckBuildParams::def() {
  static const mcp::RecordDef<CheckBuildParams> d{"CheckBuildParams", {
      {"image_name", &CheckBuildParams::image_name,
       "Docker image name (same as used in build_image)"}
  }};
  return d;
}

// Shares four fields with the table of ExecuteParams and words them identically, so an edit to one
// belongs in the other too. It differs in taking an optional output_dir and no run_name. The
// default of 8 cores appears only in the description: an omitted value leaves the member empty,
// and whoever reads it has to supply the 8. The doubled backslashes are C++ escapes, so the
// published example reads C:\Users\me\data.
const mcp::RecordDef<DryRunParams>& DryRunParams::def() {
  static const mcp::RecordDef<DryRunParams> d{"DryRunParams", {
      {"image_name", &DryRunParams::image_name,
       "Docker image name"},
      {"input_dir", &DryRunParams::input_dir,
       "Input data directory the remote server can reach (mounted read-only in Docker).\nWindows-style paths like `C:\\Users\\me\\data` are accepted and auto-translated to WSL form;\npass through whatever the user gave you."},
      {"output_dir", &DryRunParams::output_dir,
       "Remote output directory (optional, defaults to configured output directory)"},
      {"cores", &DryRunParams::cores,
       "Number of CPU cores (default: 8)"},
      {"needs_docker_socket", &DryRunParams::needs_docker_socket,
       "Set to true if the pipeline needs Docker access inside the container (e.g., nextflow -profile docker, docker run, singularity exec). Mounts the host Docker socket.", mcp::Default::Declared}
  }};
  return d;
}

// The row for content tells the assistant nothing about encoding or size. Any such limit would
// have to be added to the description for the assistant to learn of it.
const mcp::RecordDef<WriteFileParams>& WriteFileParams::def() {
  static const mcp::RecordDef<WriteFileParams> d{"WriteFileParams", {
      {"path", &WriteFileParams::path,
       "Remote file path to write to"},
      {"content", &WriteFileParams::content,
       "Content to write to the file"}
  }};
  return d;
}

// Only path is a plain member; the three others can be left empty, and each absence has a meaning
// in the text: load all files, offer only the Data tab, or make the first call that may return a
// question. The values listed for filter and pipeline_viewer are not checked by this table, since
// the members are free text. A filter of "video" fits the member as well as "pdf" does, so the
// code that reads the record has to deal with it.
const mcp::RecordDef<ShowResultsParams>& ShowResultsParams::def() {
  static const mcp::RecordDef<ShowResultsParams> d{"ShowResultsParams", {
      {"path", &ShowResultsParams::path,
       "Remote file or directory path to display in the browser."},
      {"filter", &ShowResultsParams::filter,
       "Optional filter: \"image\", \"text\", \"genomics\", \"pdf\", \"hdf5\".\nWhen set, only files matching this type are loaded into the viewer.\nOmit to load all files.", mcp::Default::Declared},
      {"reference", &ShowResultsParams::reference,
       "Optional reference genome for IGV viewer. Can be:\n- A genome ID string like \"hg38\", \"hg19\", \"mm10\", \"mm39\", \"dm6\", \"ce11\", \"danRer11\", \"sacCer3\", \"rn7\", \"galGal6\"\n- A FASTA filename that exists among the result files (e.g., \"reference.fasta\")\nWhen provided, the IGV tab becomes available for genomics files (BAM, VCF, BED, GFF, FASTA).\nWithout reference, only the Data tab is shown for these formats.\nCRAM and BCF files require a reference for viewing.\nIf the user has a local reference FASTA in the results directory, pass its filename.\nOtherwise, determine the organism from context and pass the appropriate genome ID.", mcp::Default::Declared},
      {"pipeline_viewer", &ShowResultsParams::pipeline_viewer,
       "Pipeline-viewer confirmation. When a directory is recognised as a known\npipeline's output, show_results does NOT open — it returns a prompt to\nask the user. Then call again with \"yes\" (open the dedicated pipeline\nviewer) or \"no\" (open files by extension as usual). Leave unset on the\nfirst call.", mcp::Default::Declared}
  }};
  return d;
}

// The two paths belong to different machines: remote_path is on the SSH server and local_dir on
// the user's computer. An empty local_dir is what selects the Downloads folder, so it must stay
// distinguishable from a given path.
const mcp::RecordDef<DownloadResultsParams>& DownloadResultsParams::def() {
  static const mcp::RecordDef<DownloadResultsParams> d{"DownloadResultsParams", {
      {"remote_path", &DownloadResultsParams::remote_path,
       "Remote file or directory path to download from the SSH server"},
      {"local_dir", &DownloadResultsParams::local_dir,
       "Local directory to save the downloaded file(s). If omitted, uses the OS default Downloads folder (e.g., ~/Downloads on macOS/Linux, C:\\Users\\<user>\\Downloads on Windows). Tell the user the default path and ask if they want to change it before calling.", mcp::Default::Declared}
  }};
  return d;
}

// Entries of files are relative to pipeline_dir: with a directory of /data/p, the entry
// scripts/run.py means /data/p/scripts/run.py. The list is a plain vector, so a record cannot tell
// an omitted list from an empty one. confirm_overwrite follows a two-call pattern: leave it unset
// first, then repeat the call with true once the user has agreed to a reported conflict.
const mcp::RecordDef<UploadPipelineParams>& UploadPipelineParams::def() {
  static const mcp::RecordDef<UploadPipelineParams> d{"UploadPipelineParams", {
      {"pipeline_dir", &UploadPipelineParams::pipeline_dir,
       "Remote path to the pipeline directory on the SSH server"},
      {"files", &UploadPipelineParams::files,
       "List of file paths relative to pipeline_dir that are required to run the pipeline.\nYou MUST include every file you created for this pipeline (e.g., [\"Snakefile\", \"Dockerfile\", \"config.yaml\", \"ro-crate-metadata.json\", \"README.md\", \"scripts/annotate.py\"]).\nPaths can include subdirectories (e.g., \"scripts/run.py\").\nro-crate-metadata.json is always required and will be added automatically if omitted."},
      {"commit_message", &UploadPipelineParams::commit_message,
       "Git commit message (optional, auto-generated if omitted)"},
      {"repo_name", &UploadPipelineParams::repo_name,
       "GitHub repository name. Required only when per-pipeline repo mode is enabled. Omit when using single repo mode.", mcp::Default::Declared},
      {"confirm_overwrite", &UploadPipelineParams::confirm_overwrite,
       "Set to true ONLY after the user has explicitly confirmed they want to\nupload into a target that already contains files not recorded in the\nHub. Leave unset on the first call — if a conflict is detected the tool\nreturns instructions to ask the user, and you re-call with this set to\ntrue once they agree. See the directory-conflict guidance in the result.", mcp::Default::Declared}
  }};
  return d;
}

// The URL comes out of an upload_pipeline result, so uploading precedes publishing. forked_from is
// needed only when the names differ, because the text promises automatic linking for pipelines of
// the same name; empty therefore does not mean unrelated.
const mcp::RecordDef<PublishPipelineParams>& PublishPipelineParams::def() {
  static const mcp::RecordDef<PublishPipelineParams> d{"PublishPipelineParams", {
      {"github_url", &PublishPipelineParams::github_url,
       "GitHub URL of the uploaded pipeline (from upload_pipeline result)"},
      {"forked_from", &PublishPipelineParams::forked_from,
       "Set to an existing pipeline_id to link this as a related/derived version. Same-name pipelines are auto-linked. Use this for cross-name forks (e.g., a similar pipeline with a different name)."}
  }};
  return d;
}

// Leaving scope out is a request in itself: it asks for the version list instead of a deletion.
// Code reading the record must keep that empty state apart from 'latest' and 'all', and must not
// fill in a default before looking at it.
const mcp::RecordDef<UnpublishParams>& UnpublishParams::def() {
  static const mcp::RecordDef<UnpublishParams> d{"UnpublishParams", {
      {"pipeline_id", &UnpublishParams::pipeline_id,
       "Pipeline ID to unpublish from Brindlex Hub."},
      {"scope", &UnpublishParams::scope,
       "'latest' = delete only the most recent version in this pipeline's\nversion chain (same name + same author). 'all' = delete every\nversion. Omit on the first call to discover how many versions\nexist; the tool will return the version list and ask you to call\nagain with a scope.", mcp::Default::Declared}
  }};
  return d;
}

// A single free-text field with no paging or limit, so any cap on the number of hits is not
// something the assistant can set.
const mcp::RecordDef<SearchParams>& SearchParams::def() {
  static const mcp::RecordDef<SearchParams> d{"SearchParams", {
      {"query", &SearchParams::query,
       "Search keyword"}
  }};
  return d;
}

// run_name is the key that later calls repeat: the status query and the cleanup of a failed run
// both ask for the same text. Unlike the dry run there is no output_dir here, so a caller cannot
// choose the output location through this record.
const mcp::RecordDef<ExecuteParams>& ExecuteParams::def() {
  static const mcp::RecordDef<ExecuteParams> d{"ExecuteParams", {
      {"image_name", &ExecuteParams::image_name,
       "Docker image name"},
      {"run_name", &ExecuteParams::run_name,
       "Run name (used for log file and container naming)"},
      {"input_dir", &ExecuteParams::input_dir,
       "Input data directory the remote server can reach (mounted read-only in Docker).\nWindows-style paths like `C:\\Users\\me\\data` are accepted and auto-translated to WSL form;\npass through whatever the user gave you."},
      {"cores", &ExecuteParams::cores,
       "Number of CPU cores (default: 8)"},
      {"needs_docker_socket", &ExecuteParams::needs_docker_socket,
       "Set to true if the pipeline needs Docker access inside the container (e.g., nextflow -profile docker, docker run, singularity exec). Mounts the host Docker socket.", mcp::Default::Declared}
  }};
  return d;
}

// Both fields may be left out, which makes a call without arguments valid: the bucket then comes
// from the app's selection. The example prefix ends in a slash, as S3 keys are flat names and the
// slash is part of the prefix text.
const mcp::RecordDef<MountS3Params>& MountS3Params::def() {
  static const mcp::RecordDef<MountS3Params> d{"MountS3Params", {
      {"bucket", &MountS3Params::bucket,
       "S3 bucket to mount. If omitted, uses the bucket selected in the Brindlex app.", mcp::Default::Declared},
      {"prefix", &MountS3Params::prefix,
       "Optional key prefix within the bucket to mount (e.g. \"runs/2024/\").", mcp::Default::Declared}
  }};
  return d;
}

// descriptions is a text map and not an optional, the one such member marked Declared, so a
// missing map and an empty one look alike in the record. Its entries are second choice: for a
// variable that has a comment in config.yaml, the comment is shown and the entry under that name
// goes unused.
const mcp::RecordDef<ConfigureInputParams>& ConfigureInputParams::def() {
  static const mcp::RecordDef<ConfigureInputParams> d{"ConfigureInputParams", {
      {"image_name", &ConfigureInputParams::image_name,
       "The pipeline's Docker image name (e.g. \"brindlex-zireravuvo\"), used to\nlocate the pipeline directory whose config.yaml is edited."},
      {"descriptions", &ConfigureInputParams::descriptions,
       "OPTIONAL fallback one-line descriptions for config variables, keyed by\nvariable name. The page shows the config.yaml comment when present and\nfalls back to these only for variables that have NO comment. Fill this by\nreading the pipeline's Snakefile/scripts when the config lacks comments;\nomit it when the config is already well-commented.", mcp::Default::Declared}
  }};
  return d;
}

// Takes the run name and not the image name. Two runs of one image can thus be asked about
// separately, provided their names differ.
const mcp::RecordDef<StatusParams>& StatusParams::def() {
  static const mcp::RecordDef<StatusParams> d{"StatusParams", {
      {"run_name", &StatusParams::run_name,
       "Run name (matches the run_name used in execute_pipeline)"}
  }};
  return d;
}

// image_name is optional here, while the build record requires it, because a pipeline may be
// deleted before any image was built. Empty means there is no image to remove, not that a name
// should be worked out.
const mcp::RecordDef<DeletePipelineParams>& DeletePipelineParams::def() {
  static const mcp::RecordDef<DeletePipelineParams> d{"DeletePipelineParams", {
      {"pipeline_dir", &DeletePipelineParams::pipeline_dir,
       "Full path to the pipeline source directory on the remote server (e.g. /home/user/pipelines/my-pipeline)"},
      {"image_name", &DeletePipelineParams::image_name,
       "Docker image name to remove along with the pipeline (e.g. brindlex-my-pipeline). Optional — omit if no image was built.", mcp::Default::Declared}
  }};
  return d;
}

// Both flags state a default of false in their text, yet the members are optionals that start
// empty, so readers must treat empty as false. Taking it as true would delete intermediate results
// that let Snakemake resume, or stop a run still in progress. The two are independent: a hung run
// can be stopped while its output is kept.
const mcp::RecordDef<CleanupFailedParams>& CleanupFailedParams::def() {
  static const mcp::RecordDef<CleanupFailedParams> d{"CleanupFailedParams", {
      {"image_name", &CleanupFailedParams::image_name,
       "Docker image name (e.g. brindlex-my-pipeline)"},
      {"run_name", &CleanupFailedParams::run_name,
       "Run name of the failed run (matches the output subdirectory name)"},
      {"remove_output", &CleanupFailedParams::remove_output,
       "Whether to remove the output directory (default: false). Only set to true when you want a completely fresh start. Completed intermediate results are preserved by default so Snakemake can resume from where it left off."},
      {"stop_running", &CleanupFailedParams::stop_running,
       "Whether to stop running containers before cleaning up (default: false). When false, cleanup aborts if the image has a running container. Set to true to stop the run first (docker stop) — use this when the user asks to stop/abort a run, or when a run is hung."}
  }};
  return d;
}

// The roles are easy to swap: source is the existing file and target is the new link, the argument
// order of ln -s. Elsewhere the target of a symlink often means the file it points to, which is
// source here.
const mcp::RecordDef<CreateSymlinkParams>& CreateSymlinkParams::def() {
  static const mcp::RecordDef<CreateSymlinkParams> d{"CreateSymlinkParams", {
      {"source", &CreateSymlinkParams::source,
       "Existing file/directory the link should point to. Windows-style paths\n(e.g. `C:\\data\\foo`) are accepted and auto-translated to WSL form."},
      {"target", &CreateSymlinkParams::target,
       "Symlink path to create. Same path-translation rules as `source`."}
  }};
  return d;
}

// This path is the link itself, the value given as target when it was created, and not the file
// behind it.
const mcp::RecordDef<RemoveSymlinkParams>& RemoveSymlinkParams::def() {
  static const mcp::RecordDef<RemoveSymlinkParams> d{"RemoveSymlinkParams", {
      {"symlink_path", &RemoveSymlinkParams::symlink_path,
       "Path of the symlink to remove on the remote server"}
  }};
  return d;
}

const mcp::RecordDef<PrepareInputParams>& PrepareInputParams::def() {
  static const mcp::RecordDef<PrepareInputParams> d{"PrepareInputParams", {
      {"source", &PrepareInputParams::source,
       "URL to download (http/https/ftp) OR an absolute filesystem path that the remote server\ncan reach. Windows-style paths (e.g. `C:\\Users\\me\\data\\input.fastq`) are accepted and\ntranslated to WSL form (`/mnt/c/Users/me/data/input.fastq`) automatically — pass them\nthrough as-is, do not ask the user to convert. If it starts with http://, https://, or\nftp://, the file is downloaded via Docker (wget/curl). Otherwise, a symlink is created\npointing to the given path."},
      {"subdir", &PrepareInputParams::subdir,
       "Subdirectory within pipelines_input to place the file (e.g. \"run-001\"). Optional.", mcp::Default::Declared},
      {"filename", &PrepareInputParams::filename,
       "Filename override for URL downloads. If omitted, inferred from the URL. Ignored for symlinks.", mcp::Default::Declared}
  }};
  return d;
}

// The name should be copied from the prepare_input answer, not rebuilt by the caller, because it
// may have been inferred from the URL there.
const mcp::RecordDef<CheckDownloadParams>& CheckDownloadParams::def() {
  static const mcp::RecordDef<CheckDownloadParams> d{"CheckDownloadParams", {
      {"filename", &CheckDownloadParams::filename,
       "The filename used when prepare_input started the download (returned in the prepare_input response)."}
  }};
  return d;
}

// The path starts below pipelines_input, so a file placed with subdir run-001 and filename
// data.fastq is removed as run-001/data.fastq. An absolute path does not fit this contract.
const mcp::RecordDef<RemoveInputParams>& RemoveInputParams::def() {
  static const mcp::RecordDef<RemoveInputParams> d{"RemoveInputParams", {
      {"relative_path", &RemoveInputParams::relative_path,
       "Path relative to pipelines_input to remove (e.g. \"run-001/data.fastq\" or \"data.fastq\").\nSymlinks are removed directly; regular/root-owned files are removed via Docker."}
  }};
  return d;
}

// Uses the same field name as the read record but expects a directory. The description is the only
// place where the assistant sees that difference.
const mcp::RecordDef<ListFilesParams>& ListFilesParams::def() {
  static const mcp::RecordDef<ListFilesParams> d{"ListFilesParams", {
      {"path", &ListFilesParams::path,
       "Remote directory path to list"}
  }};
  return d;
}

// confirm_read matters only for files in the input directory. The first attempt leaves it unset,
// and the gated answer tells the assistant to ask the user; setting it true up front would skip
// that question.
const mcp::RecordDef<ReadFileParams>& ReadFileParams::def() {
  static const mcp::RecordDef<ReadFileParams> d{"ReadFileParams", {
      {"path", &ReadFileParams::path,
       "Remote file path to read"},
      {"confirm_read", &ReadFileParams::confirm_read,
       "Set to true ONLY after the user has explicitly agreed to let you read a\nfile located in the input directory (user-provided data, which may be\nsensitive). Leave unset otherwise — if a read is gated the tool returns\ninstructions to ask the user first, and you re-call with this set to true.", mcp::Default::Declared}
  }};
  return d;
}

}  // namespace brindlex
