# The start of every channel's shell. The client joins the lines (comments and indentation gone)
# with spaces into one single-quoted word of its exec line, which every login shell reads alike:
# so no single quote, backslash or exclamation mark here, and explicit semicolons between commands.
# The session's token T comes first on the input, never in the exec line: any account on the host
# reads command lines (ps), and T is what no command's output can forge the end of. The marks go
# out through echo, a builtin of every shell (mksh's printf is a program, whose arguments ps shows).
# $_bN is a line feed: the last of IFS, which every POSIX shell sets itself.
# On both streams: "T^" and a line feed first (what the start-up files printed comes before it),
# and at the end "T~r<status>" once the command ran, or "T~n<why>" when it did not (i: its text
# never came whole; w: the session's watcher is gone), each with a line feed. Without T (an input
# closed or at /dev/null) the mark is "@W@~ni": a word anyone may read, which ends nothing.
# The input: T's line, a header "<word> <mode>", then the command's text: mode 0, lines up to a
# line T; mode b, bytes to the end of the input, the last of them T.
set +x;
_bN=${IFS#??};
_bE() { echo "$_bT~$1"; echo "$_bT~$1" >&2; exit "$2"; };
IFS= read -r _bT || { _bT=@W@; _bE ni 97; };
echo "$_bT^";
echo "$_bT^" >&2;
IFS=" " read -r _bt _bm || _bE ni 97;
case $_bm in
  0) _bc=; _bl=;
     while IFS= read -r _bl; do [ "$_bl" = "$_bT" ] && break; _bc=$_bc$_bl$_bN; _bl=; done;
     [ "$_bl" = "$_bT" ] || _bE ni 97 ;;
  b) _bc=$(cat; echo x); _bc=${_bc%x};
     case $_bc in *"$_bT") _bc=${_bc%"$_bT"} ;; *) _bE ni 97 ;; esac ;;
  *) _bE ni 97 ;;
esac;
