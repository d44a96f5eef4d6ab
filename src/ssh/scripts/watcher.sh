# One long-lived command per session keeps the rest from leaving anything running on the host:
# every command registers its process group (sshd makes each command a session of its own) in the
# watcher's fifo before it runs and unregisters when its shell exits. A tag sent on the watcher's
# input ends that command's group (a cancelled call); the end of the input (the connection is
# gone, or was closed) ends every group still registered, and any command registering later sees
# "dead" (or no fifo at all) and does not run. Registrations and kill requests meet in the fifo in
# order, so a request for a command that has not registered yet ends it as soon as it does.
# Shell builtins only in the loop: no process is started per command. This text is read from the
# channel's input; the requests follow it there. Its first line out names its folder.
umask 077
D=$(mktemp -d "${TMPDIR:-/tmp}/brindlex-watch.XXXXXXXX") || exit 1
mkfifo "$D/f" || { rm -rf "$D"; exit 1; }
exec 3<>"$D/f" 4<&0 2>/dev/null
echo "$D"
{ while read -r n; do echo "c $n" >&3; done; echo e >&3; } <&4 >/dev/null &
exec <&- 4<&-
live=' ' cut=' ' dead=
while read -r op p n <&3; do
  case $op in
  +) case $p in ''|*[!0-9]*|0|1) continue ;; esac
     case $dead$cut in 1*|*" $n "*) kill -9 -$p ;; *) live="$live$p.$n " ;; esac ;;
  -) case $live in *" $p."*) r=${live#*" $p."}; live="${live%%" $p."*} ${r#* }" ;; esac ;;
  c) case $p in ''|*[!0-9]*) continue ;; esac
     case $live in
     *".$p "*) r=${live%%".$p "*}; kill -9 -${r##* }; live="${r% *} ${live#*".$p "}" ;;
     *) cut="$cut$p " ;;
     esac ;;
  e) : >"$D/dead"; dead=1
     for x in $live; do kill -9 -${x%.*}; done
     live=' '; echo x >&3 ;;
  x) mv "$D" "$D.gone" && rm -rf "$D.gone"; exit 0 ;;
  esac
done
