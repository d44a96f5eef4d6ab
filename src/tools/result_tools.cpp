// The result view and input editor hand-off tools: show_results and configure_input.
#include "tools/result_tools.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/blocking.hpp"
#include "base/clean_content.hpp"
#include "http/mime.hpp"
#include "core/path_translate.hpp"
#include "base/shell_escape.hpp"
#include "tools/confine.hpp"
#include "tools/default_plugins.hpp"
#include "plugins/installer.hpp"
#include "plugins/scan.hpp"
#include "tools/remote_ops.hpp"
#include "tools/result_select.hpp"
#include "tools/run_marker.hpp"
#include "input_editor/session.hpp"
#include "viewer/builtin_views.hpp"
#include "viewer/viewer.hpp"

namespace brindlex {
namespace asio = boost::asio;
namespace {

// The output of a remote command as these steps read it: cleaned once more and trimmed.
std::string out_text(const RemoteOutput& r) { return std::string(trim_unicode_space(clean_content(r.output))); }

// The installed plugins, as the viewer will scan them.
asio::awaitable<std::vector<ScannedPlugin>> plugin_manifests(const AppConfig& settings) {
  auto read = [dir = settings.plugins_dir] { return scan_plugin_folders(dir); };
  co_return co_await run_blocking(std::move(read));
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : std::string(sep)) + i;
  return out;
}

// What the host said of paths (stat, links followed; none: not there), by path.
using StatBook = std::map<std::string, std::optional<PathStat>>;

// What one sizing found for each file.
struct Sizing {
  // Of the files, 0 where not found; none where the host could not size them (no stat).
  std::vector<std::optional<std::uint64_t>> sizes;
  std::vector<std::vector<viewer::SidecarIndex>> beside;  // their index files, when asked for
};

// Every file sized, and with `indexes` the index files beside each found, from what the host
// already said; the paths it did not say are asked in one command.
asio::awaitable<Remote<Sizing>> size_files(const AppConfig& settings, const std::vector<std::string>& files,
                                           bool indexes, StatBook& book) {
  Sizing sized{std::vector<std::optional<std::uint64_t>>(files.size(), std::uint64_t{0}),
               std::vector<std::vector<viewer::SidecarIndex>>(files.size())};
  const std::vector<SizingPath> paths = sizing_paths(files, indexes);
  std::vector<std::string> unknown;
  for (const auto& p : paths)
    if (!book.contains(p.path)) unknown.push_back(p.path);
  if (!unknown.empty()) {
    // A failed command leaves those unknown: sized 0, without index files.
    auto out = co_await remote::run(settings, stat_command(), stat_input(unknown));
    if (unreached(out)) co_return pass_up(out);
    if (out) {
      const auto stats = read_stats(out->output, unknown);
      for (std::size_t k = 0; k < unknown.size(); ++k) book.insert_or_assign(unknown[k], stats[k]);
    }
  }
  for (const auto& p : paths) {
    const auto known = book.find(p.path);
    if (known == book.end() || !known->second) continue;
    const PathStat* stat = &*known->second;
    if (!p.index) {
      sized.sizes[p.file] = stat->unknown ? std::nullopt : std::optional(stat->size);
    } else if (stat->regular) {
      std::string name = file_name_of(p.path, "");
      if (!name.empty()) sized.beside[p.file].push_back({std::move(name), p.path, stat->size});
    }
  }
  co_return sized;
}

// Reads of files (read_file_command) by path.
using Reads = std::map<std::string, Result<RemoteOutput>>;

// Each file read with read_file_command, as many in one command as kMaxInMemory holds of them by
// their sizes in `book` (one of unknown size alone); the reads `done` holds are not repeated.
asio::awaitable<Remote<Reads>> read_files(const AppConfig& settings, const std::vector<std::string>& files,
                                          const StatBook& book, Reads done) {
  std::vector<std::vector<std::string>> batches;
  std::uint64_t held = 0;
  for (const auto& file : files) {
    if (done.contains(file)) continue;
    const auto known = book.find(file);
    const std::uint64_t size = known != book.end() && known->second ? known->second->size : kMaxInMemory;
    // Above the limit only its size comes back.
    const std::uint64_t cost = size > kMaxInMemory ? 0 : size;
    if (batches.empty() || held + cost > kMaxInMemory) {
      batches.emplace_back();
      held = 0;
    }
    batches.back().push_back(file);
    held += cost;
    done.emplace(file, fail("the read did not finish"));
  }
  for (const auto& batch : batches) {
    const std::string boundary = "BRINDLEX-READ-" + random_tag();
    auto out = co_await remote::run(settings, read_files_command(batch, boundary));
    if (unreached(out)) co_return pass_up(out);
    const auto reads = out ? read_files_output(batch, out->output, boundary)
                           : std::vector<std::optional<RemoteOutput>>(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!out)
        done.insert_or_assign(batch[i], fail(out.error().text));
      else if (reads[i])
        done.insert_or_assign(batch[i], *reads[i]);
    }
  }
  co_return done;
}

// The installed pipeline viewer whose rules claim the result folder, or none.
std::optional<std::string> match_pipeline_viewer(const std::vector<ScannedPlugin>& plugins,
                                                 const std::optional<std::string>& run_pipeline,
                                                 const std::string& path, const std::vector<std::string>& files) {
  std::vector<PipelineViewer> viewers;
  for (const auto& p : plugins)
    if (auto v = pipeline_viewer_of(p.value)) viewers.push_back(std::move(*v));
  if (viewers.empty()) return std::nullopt;
  const auto top = top_level_names(files, path);
  for (const auto& v : viewers)
    for (const auto& rule : v.rules)
      if (rule_claims(rule, run_pipeline, top)) return v.name;
  return std::nullopt;
}

// The registry name of a pipeline viewer for `pipeline` that the registry lists, or none. File
// viewers (with extensions) are passed over without fetching their manifests.
asio::awaitable<std::optional<std::string>> registry_pipeline_viewer_for(const AppConfig& settings,
                                                                         std::string pipeline) {
  auto list = co_await registry_list_json(settings.registry_url);
  if (!list || !list->is_array()) co_return std::nullopt;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    if (auto ext = entry.find("extensions"); ext != entry.end() && ext->is_array() && !ext->empty()) continue;
    auto github = entry.find("github_url");
    if (github == entry.end() || !github->is_string()) continue;
    auto text = co_await fetch_plugin_manifest(github->get<std::string>());
    if (!text) continue;
    auto manifest = nlohmann::json::parse(*text, nullptr, false);
    if (manifest.is_discarded() || !manifest_claims_pipeline(manifest, pipeline)) continue;
    auto name = entry.find("name");
    if (name != entry.end() && name->is_string()) co_return name->get<std::string>();
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

struct ViewerChoice {
  std::optional<std::string> answer;  // ends the call
  std::optional<std::string> viewer;  // the chosen pipeline viewer
};

// `run_pipeline`: what the folder's run marker names.
asio::awaitable<ViewerChoice> choose_pipeline_viewer(const AppConfig& settings,
                                                     const std::vector<ScannedPlugin>& manifests,
                                                     const std::optional<std::string>& run_pipeline,
                                                     const std::string& path, const std::vector<std::string>& files,
                                                     const std::optional<std::string>& pipeline_viewer) {
  const ViewerAnswer answer = viewer_answer_of(pipeline_viewer);
  if (auto installed = match_pipeline_viewer(manifests, run_pipeline, path, files)) {
    if (answer == ViewerAnswer::Confirm) co_return ViewerChoice{std::nullopt, installed};
    if (answer == ViewerAnswer::Refuse) co_return ViewerChoice{};
    co_return ViewerChoice{pipeline_viewer_question(*installed), std::nullopt};
  }
  if (answer == ViewerAnswer::Refuse) co_return ViewerChoice{};
  if (!run_pipeline) co_return ViewerChoice{};
  auto registry_name = co_await registry_pipeline_viewer_for(settings, *run_pipeline);
  if (!registry_name) co_return ViewerChoice{};
  co_return ViewerChoice{pipeline_viewer_notice(*run_pipeline, *registry_name), std::nullopt};
}

bool has_name(const std::vector<viewer::FileEntry>& mem, const std::vector<viewer::RemoteFileEntry>& remote,
              std::string_view name) {
  return std::any_of(mem.begin(), mem.end(), [&](const auto& f) { return f.name == name; }) ||
         std::any_of(remote.begin(), remote.end(), [&](const auto& f) { return f.name == name; });
}

enum class View { Dashboard, Browse, FileList };

// What the viewer is handed: files read in, files served from the analysis machine, and the
// notes on files that could not be loaded.
struct ViewFiles {
  std::vector<viewer::FileEntry> mem;
  std::vector<viewer::RemoteFileEntry> remote;
  std::vector<std::string> notes;
  std::set<std::string> unsized;  // names of served files whose size the host could not tell
};

// The dashboard of a pipeline viewer: every result file served from the machine, named by its
// path inside the result folder.
asio::awaitable<Remote<void>> collect_dashboard(const AppConfig& settings, const std::string& path,
                                                const std::vector<std::string>& files, StatBook& book,
                                                ViewFiles& view) {
  std::string prefix = path;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  const auto sizing = co_await size_files(settings, files, false, book);
  if (!sizing) co_return pass_up(sizing);
  const Sizing& sized = *sizing;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    std::string name = file.starts_with(prefix) ? file.substr(prefix.size()) : file;
    view.remote.push_back({std::move(name), file, sized.sizes[i].value_or(0), dashboard_mime(last_ext(file)), true});
  }
  co_return Remote<void>{};
}

// The file list: small files read in whole, large and server-side ones (with their index files)
// served from the machine. `reads`: the reads already done. The error answer when nothing could
// be loaded.
asio::awaitable<Remote<std::optional<std::string>>> collect_file_list(const AppConfig& settings,
                                                                      const std::string& path,
                                                                      const std::vector<std::string>& files,
                                                                      StatBook& book, Reads reads, ViewFiles& view) {
  auto& [mem, remote, notes, unsized] = view;
  const std::vector<std::string> names = view_names(files, path);
  std::vector<std::string> served, read;
  for (const auto& file : files) (is_server_side(file) ? served : read).push_back(file);
  const auto sizing = co_await size_files(settings, served, true, book);
  if (!sizing) co_return pass_up(sizing);
  const Sizing& sized = *sizing;
  auto all_read = co_await read_files(settings, read, book, std::move(reads));
  if (!all_read) co_return pass_up(all_read);
  reads = std::move(*all_read);
  auto has_remote = [&](std::string_view name) {
    return std::any_of(remote.begin(), remote.end(), [&](const auto& r) { return r.name == name; });
  };
  std::size_t next_served = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    const std::string mime = mime_for_ext(last_ext(file));
    const std::string& name = names[i];
    if (is_server_side(file)) {
      const std::size_t s = next_served++;
      // An index file among the results is served beside its data file, never listed itself.
      const bool index = is_index_ext(last_ext(file));
      if (index && has_remote(name)) continue;
      remote.push_back({name, file, sized.sizes[s].value_or(0), mime, !index});
      if (!sized.sizes[s]) unsized.insert(name);
      for (const auto& found : sized.beside[s]) {
        std::string index_name = beside_name(name, found.name);
        if (has_remote(index_name)) continue;
        remote.push_back({std::move(index_name), found.remote_path, found.size, "application/octet-stream", false});
      }
      continue;
    }
    const Result<RemoteOutput>& read = reads.at(file);
    if (!read) {
      notes.push_back(fmt::format("{}: {}", name, read.error()));
      continue;
    }
    const std::string text = out_text(*read);
    if (read->exit_status != 0) {
      notes.push_back(fmt::format("{}: {}", name, text));
    } else if (text.starts_with(kLargeMarker)) {
      remote.push_back({name, file, size_or_zero(std::string_view(text).substr(kLargeMarker.size())), mime, true});
    } else if (auto bytes = decode_base64_output(text)) {
      mem.push_back({name, std::move(*bytes), mime});
    } else {
      std::string_view message = bytes.error();
      if (message.starts_with("Base64 decode error: ")) message.remove_prefix(21);
      notes.push_back(fmt::format("{}: decode error: {}", name, message));
    }
  }
  if (mem.empty() && remote.empty())
    co_return notes.empty() ? fmt::format("No viewable files found in '{}'", path)
                            : "Failed to load files:\n" + join(notes, "\n");
  co_return std::optional<std::string>();
}

// The question for a reference genome, when genomics files are shown and no answer was given.
// `deep`: what the deeper search for genomics files found, when there was one.
std::optional<std::string> reference_question_for(const std::optional<RemoteOutput>& deep, bool needs_ref,
                                                  const std::vector<std::string>& files) {
  bool deep_genomics = false;
  std::vector<std::string> deep_fasta;
  if (deep) {
    for (auto& line : trimmed_listing_lines(out_text(*deep))) {
      if (is_fasta(line))
        deep_fasta.push_back(std::move(line));
      else
        deep_genomics = true;
    }
  }
  if (!needs_ref && !deep_genomics) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& f : files)
    if (is_fasta(f)) names.push_back(reference_display_name(f, deep_fasta));
  for (const auto& f : deep_fasta) names.push_back(reference_display_name(f, deep_fasta));
  return reference_question(names, cram_names(files));
}

std::string dashboard_answer(const std::string& viewer_name, const std::string& url) {
  return fmt::format(
      "Opened the '{}' pipeline viewer in your browser: {}\n\nThe whole result folder is shown as one dashboard. The "
      "sidebar still lists individual files if you want to open one directly.",
      viewer_name, url);
}

std::string browse_answer(const std::string& url) {
  return fmt::format(
      "Opened the output directory browser in your browser: {}\n\nThe sidebar lists the files in this directory. The "
      "viewer pane is empty until you click a file — each file is loaded on demand when selected.",
      url);
}

// `mem_sizes` and `listed`: the names and sizes of the files read in and of the listed served ones
// (none: the host has no stat to tell). `not_listed`: the files the listing left out.
std::string file_list_answer(const std::string& url, std::size_t display_count, std::uint64_t not_listed,
                             const std::vector<std::pair<std::string, std::uint64_t>>& mem_sizes,
                             const std::vector<std::pair<std::string, std::optional<std::uint64_t>>>& listed,
                             const std::vector<std::string>& notes) {
  std::string text = fmt::format("Opened results in browser: {}\n\nDisplaying {} file(s)", url, display_count);
  if (not_listed > 0) text += fmt::format("; {} more not shown", not_listed);
  text += ':';
  for (const auto& [name, size] : mem_sizes) text += fmt::format("\n  {} ({} bytes)", name, size);
  for (const auto& [name, size] : listed) {
    if (size)
      text += fmt::format("\n  {} ({} bytes, server-side)", name, *size);
    else
      text += fmt::format("\n  {} (size unknown: the analysis machine has no stat command, server-side)", name);
  }
  if (!notes.empty()) text += fmt::format("\n\nSkipped {} file(s):\n{}", notes.size(), join(notes, "\n"));
  return text;
}

}  // namespace

const mcp::RecordDef<ShowResultsParams>& ShowResultsParams::def() {
  static const auto d = described_record<ShowResultsParams>("ShowResultsParams", {
      {"path", &ShowResultsParams::path},
      {"filter", &ShowResultsParams::filter, mcp::Default::Declared},
      {"reference", &ShowResultsParams::reference, mcp::Default::Declared},
      {"pipeline_viewer", &ShowResultsParams::pipeline_viewer, mcp::Default::Declared}
  });
  return d;
}

constinit const ToolDef show_results_tool = tool<&show_results>("show_results");

ToolSet::Outcome show_results(const ToolSet& tools, const ShowResultsParams& params) {
  if (auto refused = control_character_refusal({{"path", params.path}, {"reference", params.reference.value_or("")}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const std::string path = windows_to_wsl(params.path);
  ReferenceValue ref = reference_value_of(params.reference);
  if (ref.value) ref.value = windows_to_wsl(*ref.value);

  // One command asks the host all that the answer may need of it, as far as the kind of path it
  // finds decides; the plugins are read meanwhile.
  SurveyRequest request;
  request.path = path;
  request.deep_search = !ref.value && !ref.declined;
  if (ref.value && !is_genome_id(*ref.value)) {
    request.dir_probes = reference_probe_candidates(*ref.value, path, true);
    request.file_probes = reference_probe_candidates(*ref.value, path, false);
  }
  // Only a confirmed pipeline viewer shows a dashboard, which sizes every file.
  request.sizes_always = !params.filter && viewer_answer_of(params.pipeline_viewer) == ViewerAnswer::Confirm;
  std::vector<std::string> alone{path};
  if (params.filter) filter_by_kind(alone, *params.filter);
  request.file_sizes = !alone.empty() && is_server_side(path);
  request.read_file = !alone.empty() && !is_server_side(path);
  const std::string boundary = "BRINDLEX-SURVEY-" + random_tag();

  // One reading of the settings for the whole call: the viewer and its plugin folder agree.
  const AppConfig settings = co_await load_settings(tools);
  start_default_plugins(co_await asio::this_coro::executor, settings);
  const auto find_prints = co_await viewer::host_find_prints(settings);
  if (unreached(find_prints)) co_return pass_up(find_prints);
  request.find_prints = find_prints.value_or(false);
  using namespace asio::experimental::awaitable_operators;
  auto [surveyed, manifests] =
      co_await (remote::run(settings, survey_command(request, boundary)) && plugin_manifests(settings));
  if (unreached(surveyed)) co_return pass_up(surveyed);
  if (!surveyed) co_return mcp::ToolResult::error(std::move(surveyed.error().text));
  const Survey survey = read_survey(request, surveyed->output, boundary);
  const bool is_dir = survey.is_dir;
  StatBook book = survey.stats;

  std::vector<std::string> files;
  std::uint64_t not_listed = 0;  // files past the listing's limit
  Reads reads;
  if (is_dir) {
    const RemoteOutput& listing = *survey.listing;
    if (listing.exit_status != 0)
      co_return mcp::ToolResult::error(fmt::format("Cannot list directory '{}': {}", path, out_text(listing)));
    ResultListing listed = read_result_listing(out_text(listing));
    files = std::move(listed.files);
    // A name holding a line break cannot be named in a command line (nor told apart in a listing).
    std::erase_if(files, [](const std::string& f) { return holds_line_break_or_nul(f); });
    not_listed = listed.total - std::min<std::uint64_t>(listed.total, files.size());
  } else {
    if (!survey.is_file) co_return mcp::ToolResult::error("File not found: " + path);
    files.push_back(path);
    if (survey.read) reads.emplace(path, *survey.read);
  }

  if (params.filter) filter_by_kind(files, *params.filter);
  if (files.empty() && (!is_dir || params.filter))
    co_return mcp::ToolResult::error(fmt::format("No {} files found in '{}'", params.filter.value_or(""), path));

  std::optional<std::string> chosen;
  if (is_dir && !params.filter) {
    const std::optional<std::string> run_pipeline =
        survey.marker && survey.marker->exit_status == 0 ? run_marker_pipeline_of(survey.marker->output) : std::nullopt;
    ViewerChoice choice =
        co_await choose_pipeline_viewer(settings, manifests, run_pipeline, path, files, params.pipeline_viewer);
    if (choice.answer) co_return mcp::ToolResult::success(std::move(*choice.answer));
    chosen = std::move(choice.viewer);
  }

  const bool needs_ref = std::any_of(files.begin(), files.end(), [](const auto& f) { return needs_reference(f); });
  const View view = chosen ? View::Dashboard : (is_dir && !needs_ref) ? View::Browse : View::FileList;

  ViewFiles shown_files;
  auto& [mem, remote, notes, unsized] = shown_files;
  if (view == View::Dashboard) {
    if (auto collected = co_await collect_dashboard(settings, path, files, book, shown_files); !collected)
      co_return pass_up(collected);
  } else if (view == View::FileList) {
    auto nothing = co_await collect_file_list(settings, path, files, book, std::move(reads), shown_files);
    if (!nothing) co_return pass_up(nothing);
    if (*nothing) co_return mcp::ToolResult::error(std::move(**nothing));
  }

  std::vector<std::string> plugin_exts;
  for (const auto& m : manifests) append_plugin_exts(m.value, plugin_exts);
  // The page draws these itself when no plugin claims them.
  for (const auto& v : viewer::builtin_views()) plugin_exts.emplace_back(v.ext);
  if (auto note = no_plugin_note(files, plugin_exts)) notes.push_back(std::move(*note));
  if (!chosen) {
    std::erase_if(mem, [&](const auto& f) { return !keep_local_entry(f.name, plugin_exts); });
    std::erase_if(remote, [&](const auto& f) { return !keep_remote_entry(f.name, plugin_exts); });
  }
  if (view == View::FileList && mem.empty() && remote.empty())
    co_return mcp::ToolResult::error(notes.empty() ? fmt::format("No viewable files found in '{}'", path)
                                                   : "No viewable files found:\n" + join(notes, "\n"));

  if (!ref.value && !ref.declined) {
    // Only a directory without files that need a reference is searched deeper for genomics files.
    std::optional<RemoteOutput> deep;
    if (is_dir && !needs_ref) {
      deep = survey.deep;
      if (!deep) {
        auto found = co_await remote::run(settings, deep_genomics_command(path));
        if (unreached(found)) co_return pass_up(found);
        if (found) deep = RemoteOutput{caller_lines(found->output, path), found->exit_status};
      }
    }
    if (auto question = reference_question_for(deep, needs_ref, files))
      co_return mcp::ToolResult::success(std::move(*question));
  }
  std::size_t display_count = mem.size();
  for (const auto& r : remote) display_count += r.listed ? 1 : 0;

  const std::optional<std::string> browse_root = browse_root_for(path, is_dir, output_base(settings));
  const std::optional<std::string> initial_dir = is_dir ? std::nullopt : parent_of(path);

  if (ref.value) {
    const std::string name = file_name_of(*ref.value, *ref.value);
    if (!is_genome_id(*ref.value) && !has_name(mem, remote, name)) {
      for (const auto& probe : survey.probes) {
        if (!probe) continue;
        auto found = probed_files(out_text(*probe));
        for (auto& f : found) remote.push_back({f.name, f.path, f.size, "text/plain", false});
        if (!found.empty()) break;
      }
    }
  }

  const std::string plugins_dir = settings.plugins_dir;
  AppConfig copy = settings;
  std::vector<std::pair<std::string, std::uint64_t>> mem_sizes;
  for (const auto& f : mem) mem_sizes.emplace_back(f.name, f.data.size());
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> listed;
  for (const auto& r : remote)
    if (r.listed) listed.emplace_back(r.name, unsized.contains(r.name) ? std::nullopt : std::optional(r.size));

  auto shown = co_await viewer::show_files(
      {std::move(mem), std::move(remote), std::move(copy), plugins_dir, {ref.value, browse_root, initial_dir, chosen}});
  if (!shown) {
    const std::string& e = shown.error();
    co_return mcp::ToolResult::error(e.starts_with("Failed to open browser: ") ? e : "Failed to open browser: " + e);
  }
  std::string answer = view == View::Dashboard ? dashboard_answer(*chosen, *shown)
                       : view == View::Browse  ? browse_answer(*shown)
                                               : file_list_answer(*shown, display_count, not_listed, mem_sizes, listed, notes);
  co_return mcp::ToolResult::success(with_default_plugins_note(std::move(answer)));
}

const mcp::RecordDef<ConfigureInputParams>& ConfigureInputParams::def() {
  static const auto d = described_record<ConfigureInputParams>("ConfigureInputParams", {
      {"image_name", &ConfigureInputParams::image_name},
      {"descriptions", &ConfigureInputParams::descriptions, mcp::Default::Declared}
  });
  return d;
}

constinit const ToolDef configure_input_tool = tool<&configure_input>("configure_input");

ToolSet::Outcome configure_input(const ToolSet& tools, const ConfigureInputParams& params) {
  if (auto refused = control_character_refusal({{"image_name", params.image_name}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const AppConfig settings = co_await load_settings(tools);
  auto found = co_await find_pipeline_dir(settings, params.image_name);
  if (!found) co_return pass_up(found);
  const std::optional<std::string>& dir = *found;
  if (!dir)
    co_return mcp::ToolResult::error(fmt::format(
        "Could not locate the pipeline directory for image '{}'. Download the pipeline first.", params.image_name));
  const std::string input_dir = AppConfig::resolve_path(settings.repo_path, settings.input_dir);
  std::map<std::string, std::string> descriptions(params.descriptions.begin(), params.descriptions.end());
  auto opened = co_await viewer::show_input_config(settings, *dir, std::move(descriptions));
  if (!opened) co_return mcp::ToolResult::error("Failed to open the input page: " + opened.error());
  co_return mcp::ToolResult::success(fmt::format(
      "Opened the input configuration page in the user's browser. Ask the user to:\n1) pick input files from the file "
      "explorer (Browse), and\n2) edit any input values (defaults are pre-filled),\nthen click 'Save & prepare "
      "input'.\n\nWAIT until the user confirms they clicked Save. On Save, the picked files are symlinked into the "
      "input directory and config.yaml is updated on the server. After they confirm, run the pipeline with "
      "execute_pipeline using input_dir='{}'.",
      input_dir));
}

}  // namespace brindlex
