#include "server/server_info.hpp"

namespace brindlex {

std::string_view server_instructions() {
  static constexpr std::string_view text = R"TXT(Brindlex MCP Server — Bioinformatics pipeline management.
All file operations are on the remote SSH server.
Use get_workspace_info first to see configured paths.
Use create_symlink instead of cp for data files.
Pipeline outputs are stored under the configured output directory.
Use list_files and read_file to view results from the output path.

DATA PRIVACY (IMPORTANT):
NEVER load the user's raw input data into the conversation. To let the user view input or output data, use show_results — it streams to a local viewer in the browser, not into the chat. Files under the input directory are gated: read_file will not return their contents until the user explicitly consents (then re-call read_file with confirm_read=true); if the user declines, ask them for the specific values you need (column names, group labels, etc.) instead of reading the file. Stage user-provided data with prepare_input first — do not read raw data at its original external path directly. Large or binary files are never returned by read_file; view them with show_results.

PATH HANDLING (IMPORTANT for Windows users):
If the user provides a Windows-style path (e.g. C:\Users\me\data\input.fastq or C:/Users/me/data), pass it through to Brindlex AS-IS. Do NOT ask the user to convert it to a remote/WSL path or to upload the file manually. Brindlex automatically rewrites Windows paths to their WSL equivalent (C:\Users\me → /mnt/c/Users/me) before running any SSH command, which works whenever the SSH server is the user's local WSL distribution. Only ask for a different path if Brindlex returns an explicit error that the translated path does not exist.

PIPELINE CREATION (IMPORTANT):
When the user wants to create a pipeline, NEVER write code directly.
ALWAYS follow this workflow:
1. Call get_generation_guide to learn the pipeline format rules.
2. Call get_templates to get the Snakefile, Dockerfile, config.yaml, and ro-crate-metadata.json templates.
3. Generate pipeline files based on the templates and guide.
4. Use write_file to write each generated file to the pipeline directory on the SSH server.
5. Use validate_pipeline to verify the structure.
All pipelines MUST follow the Brindlex format: Snakefile + Dockerfile + config.yaml + ro-crate-metadata.json.
NEVER use Docker commands (docker run, docker pull) directly inside Snakefile rules. The only exception is nextflow run with -profile docker.
If the user has an existing Dockerfile from their analysis environment, use it as the base.
CRITICAL: NEVER call upload_pipeline or publish_pipeline unless the user EXPLICITLY says 'upload', 'publish', or 'register'. Pipeline creation, building, and execution do NOT require uploading or publishing. These are completely separate actions that require explicit user request.

UPLOAD & PUBLISH RULES:
When the user asks to upload OR publish, ALWAYS do these steps in order:
1. Call validate_pipeline first. If it returns errors, fix the underlying files (e.g., fill in empty fields, create missing files, add `rule all` to the Snakefile) and re-run validate_pipeline until it passes. This step is REQUIRED even when the user says 'upload to GitHub only' — broken or empty pipeline files must not reach the public GitHub repository.
2. Call upload_pipeline (version is auto-detected from GitHub, do NOT pass a version).
3. If the user said 'upload to GitHub only', stop here. Otherwise, immediately call publish_pipeline with the returned github_url.
Duplicate names and version upgrades are handled automatically by the tools.)TXT";
  return text;
}

mcp::ServerInfo server_info() { return {"brindlex", BRINDLEX_VERSION, std::string(server_instructions())}; }

}  // namespace brindlex
