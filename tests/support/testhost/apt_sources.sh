# Sourced by the root file system recipes: sets apt_sources to the apt sources mmdebstrap reads.
# For this machine's own release (or when $suite is unset) they are the machine's own files,
# one-line or deb822, whichever it has. For another Debian release ($suite, e.g. trixie) they are
# one deb822 file, $apt_sources_dir/other.sources, holding only the machine's Debian archives
# (the release, -updates and -security suites) with the suite names changed: the same mirror
# serves every release. Stops the recipe when there are none.
apt_sources=()
host_suite=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
files=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -s $f ]] && files+=("$f")
done
if [[ -z ${suite:-} || ${suite} == "$host_suite" ]]; then
  apt_sources=("${files[@]}")
else
  [[ -n $host_suite ]] || { echo "this machine's release has no code name to find its Debian archives by" >&2; exit 1; }
  : "${apt_sources_dir:?apt_sources_dir names a folder for the sources file}"
  # shellcheck disable=SC2016 # awk's own fields
  ((${#files[@]})) && awk -v from="$host_suite" -v to="$suite" '
    function ours(s) { return s == from || s == from "-updates" || s == from "-security" || s == from "/updates" }
    function renamed(s) { sub(/^[^-\/]+/, to, s); sub(/\/updates$/, "-security", s); return s }
    function emit(   n, s, i, out) {
      n = split(suites, s, /[ \t]+/); out = ""
      for (i = 1; i <= n; i++) if (s[i] != "" && ours(s[i])) out = out " " renamed(s[i])
      if (types ~ /(^| )deb( |$)/ && tolower(enabled) != "no" && out != "" && uris != "") {
        printf "Types: deb\nURIs: %s\nSuites:%s\nComponents: %s\n", uris, out, comps
        if (signed != "") printf "Signed-By: %s\n", signed
        printf "\n"
      }
      types = uris = suites = comps = signed = enabled = ""
    }
    FILENAME ~ /\.sources$/ {
      if (FNR == 1) emit()
      if ($0 ~ /^[ \t]*$/) { emit(); next }
      if ($0 ~ /^#/) next
      key = tolower($1); sub(/:$/, "", key); val = $0; sub(/^[^:]*:[ \t]*/, "", val)
      if (key == "types") types = val; else if (key == "uris") uris = val
      else if (key == "suites") suites = val; else if (key == "components") comps = val
      else if (key == "signed-by") signed = val; else if (key == "enabled") enabled = val
      next
    }
    {
      if (types != "") emit()
      if ($1 != "deb") next
      i = 2; opts = ""
      if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) { opts = opts " " $i; i++ }; opts = opts " " $i; i++ }
      types = "deb"; uris = $i; suites = $(i + 1); comps = ""
      for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
      if (match(opts, /signed-by=[^ \]]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
      emit()
    }
    END { emit() }
  ' "${files[@]}" >"$apt_sources_dir/other.sources"
  [[ -s $apt_sources_dir/other.sources ]] && apt_sources=("$apt_sources_dir/other.sources")
fi
((${#apt_sources[@]})) || { echo "this machine has no apt sources${suite:+ for $suite}" >&2; exit 1; }
