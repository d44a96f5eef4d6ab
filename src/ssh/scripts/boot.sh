# The start of every channel's shell. The client joins the lines (comments and indentation gone)
# with spaces into one single-quoted word of its exec line, which every login shell reads alike:
# so no single quote, backslash or exclamation mark here, and explicit semicolons between commands.
# The session's token T is never written out whole, so that a login shell's trace cannot show it.
# $_bN is a line feed: the last of IFS, which every POSIX shell sets itself.
# On both streams: "T^" first (what the start-up files printed comes before it), and at the end
# "T~r<status>" once the command ran, or "T~n<why>" when it did not (i: its text never came whole;
# w: the session's watcher is gone), each with a line feed.
# The input: a header "<word> <mode>", then the command's text: mode 0, lines up to a line T;
# mode b, bytes to the end of the input, the last of them T.
set +x;
_bT=@T1@;
_bT=${_bT}@T2@;
_bN=${IFS#??};
_bE() { printf "%s~%s%s" "$_bT" "$1" "$_bN"; printf "%s~%s%s" "$_bT" "$1" "$_bN" >&2; exit "$2"; };
printf "%s^" "$_bT";
printf "%s^" "$_bT" >&2;
IFS=" " read -r _bt _bm || _bE ni 97;
case $_bm in
  0) _bc=; _bl=;
     while IFS= read -r _bl; do [ "$_bl" = "$_bT" ] && break; _bc=$_bc$_bl$_bN; _bl=; done;
     [ "$_bl" = "$_bT" ] || _bE ni 97 ;;
  b) _bc=$(cat; echo x); _bc=${_bc%x};
     case $_bc in *"$_bT") _bc=${_bc%"$_bT"} ;; *) _bE ni 97 ;; esac ;;
  *) _bE ni 97 ;;
esac;
