# A command on a session with a watcher (see watcher.sh): the shell registers its process group
# in the watcher's fifo at @D@ before it runs anything and unregisters when it exits; it runs
# nothing when the watcher has ended. The word is the command's tag, with "i" when the command
# reads the channel's input (what follows the text); else its input is /dev/null. The command
# runs in a subshell, so that its own exit cannot skip the end mark.
_bg=;
trap "{ echo - $$ 1<>@D@/f; } 2>/dev/null" EXIT;
{ echo + $$ ${_bt%i} 1<>@D@/f; } 2>/dev/null || _bg=1;
[ -e @D@/dead ] && _bg=1;
[ -z "$_bg" ] || _bE nw 96;
case $_bt in *i) (eval "$_bc") ;; *) (eval "$_bc") </dev/null ;; esac;
_bs=$?;
_bE "r$_bs" "$_bs"
