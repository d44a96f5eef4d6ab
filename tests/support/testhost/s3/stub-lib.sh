# Shared by the stand-ins: every call is logged as "name [arg] [arg] ..." in calls.log beside them;
# the mount state lives in state/ (the mount point of the current mount).
here=$(cd "$(dirname "$0")" && pwd)
log_call() {
  local name=$1
  shift
  { printf '%s' "$name"; printf ' [%s]' "$@"; printf '\n'; } >>"$here/calls.log"
}
