"use strict";
// The result viewer page. It draws no file itself: each file goes to the first installed plugin
// that claims its extension, loaded once as a classic script that sets the global
// BrindlexPlugin to an object with render(container, fileUrl, fileName). Every text from the
// server or a plugin manifest is set as text, never as markup.

var FILES = [];
var REFERENCE = null;
var BROWSE = null;
var currentFile = null;
var loadedPlugins = {};
var pluginInstances = {};
var currentScale = 1;
var currentViewMode = "data";
var BrindlexPlugin = null;

var COMPOUND_EXTS = ["vcf.gz", "bed.gz", "gff.gz", "gff3.gz", "gtf.gz", "fasta.gz", "fa.gz", "fastq.gz",
  "fq.gz", "csv.gz", "tsv.gz", "txt.gz", "log.gz"];

var ICONS = [
  [["png", "jpg", "jpeg", "gif", "svg", "webp"], "\u{1F5BC}"],
  [["pdf"], "\u{1F4D5}"],
  [["txt", "log", "txt.gz", "log.gz"], "\u{1F4C4}"],
  [["csv", "tsv", "csv.gz", "tsv.gz"], "\u{1F4CA}"],
  [["json"], "\u{1F4CB}"],
  [["bam", "cram", "vcf", "bcf", "bed", "gff", "gtf", "gff3", "fasta", "fa", "fastq", "fq", "vcf.gz", "bed.gz",
    "gff.gz", "gff3.gz", "gtf.gz", "fasta.gz", "fa.gz", "fastq.gz", "fq.gz"], "\u{1F9EC}"],
  [["h5ad"], "\u{1F52C}"],
];
var ICON_FILE = "\u{1F4C4}";
var ICON_FOLDER = "\u{1F4C1}";
var ICON_PARENT = "\u2191";
var ICON_BREADCRUMB = "\u{1F4C2}";
var ICON_DNA = "\u{1F9EC}";
var ICON_WARNING = "\u26A0\uFE0F";

function byId(id) {
  return document.getElementById(id);
}

// An element with a class and a text, both optional.
function el(tag, className, text) {
  var node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function viewerExt(name) {
  var lower = String(name).toLowerCase();
  for (var i = 0; i < COMPOUND_EXTS.length; i++) {
    if (lower.endsWith("." + COMPOUND_EXTS[i])) return COMPOUND_EXTS[i];
  }
  var dot = lower.lastIndexOf(".");
  return dot < 0 ? lower : lower.slice(dot + 1);
}

function isIndexFile(name) {
  var parts = String(name).split(".");
  return INDEX_EXTS.indexOf(parts[parts.length - 1].toLowerCase()) >= 0;
}

function fileIcon(name) {
  var ext = viewerExt(name);
  for (var i = 0; i < ICONS.length; i++) {
    if (ICONS[i][0].indexOf(ext) >= 0) return ICONS[i][1];
  }
  return ICON_FILE;
}

function formatSize(bytes) {
  if (bytes < 1024) return bytes + " B";
  if (bytes < 1048576) return (bytes / 1024).toFixed(1) + " KB";
  return (bytes / 1048576).toFixed(1) + " MB";
}

function findPlugin(ext) {
  for (var i = 0; i < PLUGINS.length; i++) {
    var exts = PLUGINS[i].extensions || [];
    if (exts.indexOf(ext) >= 0) return PLUGINS[i];
  }
  return null;
}

function fileUrl(name) {
  return "/file/" + encodeURIComponent(name);
}

function downloadButton(name) {
  var a = el("a", "btn", "Download");
  a.href = fileUrl(name);
  a.setAttribute("download", name);
  return a;
}

// A sidebar line: icon, name (cut with an ellipsis, whole as tooltip) and an optional size.
function listItem(icon, name, size, onClick) {
  var item = el("div", "file-item");
  item.appendChild(el("span", "file-icon", icon));
  var label = el("span", "file-name", name);
  label.title = name;
  item.appendChild(label);
  if (size !== null && size !== undefined) item.appendChild(el("span", "file-size", formatSize(size)));
  item.addEventListener("click", onClick);
  return item;
}

function markActive(name) {
  var items = byId("fileList").querySelectorAll(".file-item");
  for (var i = 0; i < items.length; i++) {
    var it = items[i];
    it.classList.toggle("active", name !== null && it.dataset.file === name);
  }
}

function showToolbar(name) {
  byId("toolbar").hidden = false;
  byId("toolbarTitle").textContent = name;
  byId("toolbarActions").replaceChildren();
}

function prepareContent() {
  var content = byId("viewerContent");
  content.style.padding = "20px";
  content.style.overflow = "auto";
  return content;
}

// A centred message: icon, title, lines of text (each a list of text and {bold} pieces,
// joined by line breaks) and optional Download button.
function messageView(icon, title, lines, downloadName, extraClass) {
  var view = el("div", "message-view" + (extraClass ? " " + extraClass : ""));
  view.appendChild(el("div", "message-icon", icon));
  view.appendChild(el("div", "message-title", title));
  var text = el("div", "message-text");
  lines.forEach(function (pieces, index) {
    if (index > 0) text.appendChild(document.createElement("br"));
    pieces.forEach(function (piece) {
      if (typeof piece === "string") text.appendChild(document.createTextNode(piece));
      else text.appendChild(el("b", null, piece.bold));
    });
  });
  view.appendChild(text);
  if (downloadName !== null) view.appendChild(downloadButton(downloadName));
  return view;
}

function renderFlatSidebar() {
  var list = byId("fileList");
  list.replaceChildren();
  FILES.forEach(function (f) {
    var item = listItem(fileIcon(f.name), f.name, f.size, function () {
      selectFile(f.name);
    });
    item.dataset.file = f.name;
    list.appendChild(item);
  });
  if (currentFile !== null) markActive(currentFile);
}

function renderBrowseSidebar(listing) {
  var list = byId("fileList");
  list.replaceChildren();
  var rel = listing.cwd === listing.root ? "/" : listing.cwd.slice(listing.root.length) || "/";
  var crumb = el("div", "breadcrumb", ICON_BREADCRUMB + " " + rel);
  crumb.title = listing.cwd;
  list.appendChild(crumb);
  if (listing.parent) {
    list.appendChild(listItem(ICON_PARENT, ".. (parent folder)", null, function () {
      browseTo(listing.parent);
    }));
  }
  var entries = Array.isArray(listing.entries) ? listing.entries.slice() : [];
  var byName = function (a, b) {
    return a.name.localeCompare(b.name);
  };
  entries.filter(function (e) { return e.is_dir; }).sort(byName).forEach(function (e) {
    list.appendChild(listItem(ICON_FOLDER, e.name, null, function () {
      browseTo(e.path);
    }));
  });
  entries.filter(function (e) { return !e.is_dir && !isIndexFile(e.name); }).sort(byName).forEach(function (e) {
    var parts = e.name.split(".");
    var needsReference = parts[parts.length - 1].toLowerCase() === "cram" && REFERENCE === null;
    var item = listItem(fileIcon(e.name), e.name, e.size, function () {
      if (needsReference) showReferenceNeeded(e.name);
      else openBrowsed(e.path);
    });
    item.dataset.file = e.name;
    if (needsReference) item.classList.add("dimmed");
    list.appendChild(item);
  });
  if (currentFile !== null) markActive(currentFile);
}

async function getJson(url) {
  var answer = await fetch(url);
  return answer.json();
}

async function browseTo(dir) {
  try {
    var listing = await getJson("/api/browse?dir=" + encodeURIComponent(dir));
    if (listing.error) {
      window.alert(listing.error);
      return;
    }
    BROWSE = listing;
    renderBrowseSidebar(listing);
  } catch (e) {
    console.error("browse failed", e);
  }
}

async function openBrowsed(path) {
  try {
    var opened = await getJson("/api/browse-open?path=" + encodeURIComponent(path));
    if (opened.error) {
      window.alert(opened.error);
      return;
    }
    selectFile(opened.filename);
  } catch (e) {
    console.error("open failed", e);
  }
}

// After the sidebar is drawn: the dashboard, or the first file, unless something is on screen.
function autoSelect() {
  if (PIPELINE_VIEWER && currentFile === null && !dashboardOpened) {
    renderPipelineDashboard();
    return;
  }
  if (FILES.length > 0 && currentFile === null && !dashboardOpened) selectFile(FILES[0].name);
}
var dashboardOpened = false;

async function loadFiles() {
  try {
    var files = await getJson("/api/files");
    if (!Array.isArray(files)) return;
    FILES = files.filter(function (f) { return !isIndexFile(f.name); });
  } catch (e) {
    return;
  }
  try {
    var ref = await getJson("/api/reference");
    REFERENCE = ref && typeof ref.reference === "string" ? ref.reference : null;
  } catch (e) {
    REFERENCE = null;
  }
  try {
    var url = "/api/browse";
    if (BROWSE && typeof BROWSE.cwd === "string") url += "?dir=" + encodeURIComponent(BROWSE.cwd);
    var listing = await getJson(url);
    if (listing && typeof listing === "object" && listing.enabled === true) {
      BROWSE = listing;
      renderBrowseSidebar(listing);
      autoSelect();
      return;
    }
  } catch (e) {
    // the flat list below
  }
  renderFlatSidebar();
  autoSelect();
}

function selectFile(name) {
  currentFile = name;
  currentScale = 1;
  currentViewMode = "data";
  markActive(name);
  showToolbar(name);
  prepareContent();
  var plugin = findPlugin(viewerExt(name));
  if (plugin) renderPluginViewer(plugin, name);
  else renderNoPreview(name);
}

// Loads a plugin's stylesheet (once) and script (until one load has ended).
function loadPlugin(plugin) {
  var base = "/plugin/" + encodeURIComponent(plugin.name) + "/";
  if (plugin.style && !loadedPlugins[plugin.name + "_css"]) {
    var link = document.createElement("link");
    link.rel = "stylesheet";
    link.href = base + plugin.style;
    document.head.appendChild(link);
    loadedPlugins[plugin.name + "_css"] = true;
  }
  if (loadedPlugins[plugin.name + "_js"]) return Promise.resolve();
  return new Promise(function (resolve, reject) {
    window.BrindlexPlugin = null;
    var script = document.createElement("script");
    script.src = base + plugin.entry;
    script.onload = function () {
      if (window.BrindlexPlugin) pluginInstances[plugin.name] = window.BrindlexPlugin;
      loadedPlugins[plugin.name + "_js"] = true;
      resolve();
    };
    script.onerror = function () {
      script.remove();
      reject(new Error("Failed to load plugin JS"));
    };
    document.head.appendChild(script);
  });
}

async function renderPluginViewer(plugin, fileName) {
  byId("toolbarActions").replaceChildren(downloadButton(fileName));
  var container = el("div");
  container.id = "pluginContainer";
  byId("viewerContent").replaceChildren(container);
  try {
    await loadPlugin(plugin);
    var target = byId("pluginContainer");
    var instance = pluginInstances[plugin.name];
    if (!target || !instance || typeof instance.render !== "function") {
      throw new Error("Plugin does not export BrindlexPlugin.render()");
    }
    target.replaceChildren();
    instance.render(target, fileUrl(fileName), fileName);
  } catch (e) {
    var message = e && e.message ? e.message : String(e);
    byId("viewerContent").replaceChildren(
      messageView(ICON_WARNING, "Plugin Error", [[message]], fileName, "error"));
  }
}

function renderNoPreview(name) {
  byId("toolbarActions").replaceChildren(downloadButton(name));
  byId("viewerContent").replaceChildren(messageView(ICON_FILE, name, [
    ["No viewer plugin installed for ." + viewerExt(name) + " files."],
    ["Install a plugin from the ", { bold: "Plugins" }, " tab in the Brindlex desktop app."],
  ], name));
}

function showReferenceNeeded(name) {
  currentFile = name;
  markActive(name);
  showToolbar(name);
  prepareContent().replaceChildren(messageView(ICON_DNA, "Reference genome required", [
    ["This CRAM file cannot be displayed without a reference genome (FASTA)."],
    ["Provide a reference genome, then reopen the results to view this file."],
  ], null));
}

function renderPipelineDashboard() {
  var plugin = null;
  for (var i = 0; i < PLUGINS.length; i++) {
    if (PLUGINS[i].name === PIPELINE_VIEWER) {
      plugin = PLUGINS[i];
      break;
    }
  }
  if (!plugin) {
    if (FILES.length > 0 && currentFile === null) selectFile(FILES[0].name);
    return;
  }
  dashboardOpened = true;
  currentFile = null;
  markActive(null);
  byId("sidebar").hidden = true;
  byId("toolbar").hidden = true;
  var content = byId("viewerContent");
  content.style.padding = "0";
  content.style.overflow = "hidden";
  renderPluginViewer(plugin, plugin.name).then(function () {
    var container = byId("pluginContainer");
    if (container) container.style.height = "100%";
  });
}

window.addEventListener("focus", function () {
  if (!PIPELINE_VIEWER) loadFiles();
});

loadFiles();
