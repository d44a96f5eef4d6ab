# A command on a session without a watcher: it runs with its input at /dev/null while a watcher
# of its own waits on the channel's input, which the client never closes: when the channel goes
# (the call was cancelled, the connection dropped), the input ends and the command's process
# group is killed. The word is 0, or the length of the command's input with T after it, read
# first (exactly, a byte at a time: nothing may be read past it) and piped into the command.
# The watcher is ended with SIGKILL: a TERM is ignored where a start-up file ignored it, and mksh
# loses one that lands before its child has begun; a watcher left alive holds the streams open.
# The input goes to the command through a builtin (the Korn shells' print: mksh's printf is a
# program), never as a program's argument, which ps shows: it may be a secret.
exec 3<&0 </dev/null;
case ${KSH_VERSION-} in
  "") _bP() { printf %s "$1"; } ;;
  *) _bP() { print -rn -- "$1"; } ;;
esac;
case $_bt in
  0) (eval "$_bc") 3<&- & ;;
  *) _bi=$(dd bs=1 count="$_bt" <&3 2>/dev/null; echo x); _bi=${_bi%x};
     case $_bi in *"$_bT") _bi=${_bi%"$_bT"} ;; *) _bE ni 97 ;; esac;
     _bP "$_bi" | (eval "$_bc") 3<&- & ;;
esac;
_bp=$!;
{ while read -r _; do :; done <&3; kill -9 0; } & _bw=$!;
exec 3<&-;
wait "$_bp";
_bs=$?;
kill -9 "$_bw" 2>/dev/null;
_bE "r$_bs" "$_bs"
