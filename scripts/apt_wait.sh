# Sourced by the set-up scripts.
#
# apt_get_waiting SECONDS ARG...: runs "apt-get ARG..." (through $SUDO when
# that is set). While another process holds one of the package manager's
# locks, as the system's own updates do for a while after boot, it waits and
# tries again, for up to SECONDS in all, then fails with apt-get's message and status.
# apt-get's own lock time-out (DPkg::Lock::Timeout) covers only the dpkg
# lock, not the package lists' lock that "update" takes nor the archives'
# lock of a download. Any other failure ends it at once. On success only
# apt-get's warnings and errors are shown.
apt_get_waiting() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit)) out status held told=""
  while true; do
    out=$(${SUDO:-} env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>&1) && {
      grep -E '^(W|E):' <<<"$out" >&2 || true
      return 0
    }
    status=$?
    held=$(grep -m1 'Could not get lock' <<<"$out" || true)
    if [ -z "$held" ] || [ "$SECONDS" -ge "$deadline" ]; then
      printf '%s\n' "$out" >&2
      return "$status"
    fi
    if [ -z "$told" ]; then
      echo "Waiting up to ${limit} s for the package manager: ${held#E: }"
      told=1
    fi
    sleep 2
  done
}
