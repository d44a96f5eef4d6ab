# Sourced by the root file system recipes: sets apt_sources to this machine's own apt source files,
# one-line or deb822, whichever it has, for mmdebstrap to copy; stops the recipe when it has none.
apt_sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -s $f ]] && apt_sources+=("$f")
done
((${#apt_sources[@]})) || { echo "this machine has no apt sources" >&2; exit 1; }
