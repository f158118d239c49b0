#!/usr/bin/env bash
# apt_wait_test.sh <apt_wait.sh> <scratch directory>
#
# "apt-get clean" takes the package lists' and the archives' locks, as
# "update" and a download do, and installing a package that is already
# installed takes the dpkg locks; neither needs the network. Pointed at
# scratch directories (with a copy of the dpkg status) they are harmless
# stand-ins. A small holder keeps one of those locks for a while (apt-get
# uses fcntl locks, as the holder does).
set -uo pipefail
helper=$1
work=$2
rm -rf "$work"
mkdir -p "$work/cache/archives/partial" "$work/lists/partial" "$work/dpkg"
cp /var/lib/dpkg/status "$work/dpkg/status"
cat >"$work/apt.conf" <<CONF
Dir::Cache "$work/cache";
Dir::State::Lists "$work/lists";
Dir::State::status "$work/dpkg/status";
CONF
export APT_CONFIG=$work/apt.conf
# shellcheck disable=SC2034  # read by the sourced helper
SUDO=""
# shellcheck source=/dev/null
source "$helper"

hold() {  # hold <lock file> <seconds>; returns once the lock is held
  rm -f "$work/held"
  python3 - "$1" "$2" "$work/held" <<'PY' &
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX)
open(sys.argv[3], "w").close()
time.sleep(float(sys.argv[2]))
PY
  holder=$!
  for _ in $(seq 100); do [ -e "$work/held" ] && return 0; sleep 0.1; done
  echo "the lock holder did not start"
  exit 1
}

failures=0
# name | lock held (file, seconds; "-" none) | bound | apt-get command | expected status | waits | min..max seconds
while IFS='|' read -r name lock secs bound cmd want waits tmin tmax; do
  holder=""
  [ "$lock" != "-" ] && hold "$work/$lock" "$secs"
  start=$SECONDS
  # shellcheck disable=SC2086
  out=$(apt_get_waiting "$bound" $cmd 2>&1)
  status=$?
  took=$((SECONDS - start))
  [ -n "$holder" ] && { kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; }
  problems=""
  [ "$status" -eq "$want" ] || problems+=" status $status (want $want);"
  if [ "$waits" = yes ]; then
    grep -q "^Waiting up to $bound s for the package manager: Could not get lock" <<<"$out" ||
      problems+=" no waiting message;"
  else
    grep -q "^Waiting" <<<"$out" && problems+=" waited;"
  fi
  if [ "$want" -ne 0 ]; then
    grep -q "^E: " <<<"$out" || problems+=" apt-get's error not shown;"
  fi
  [ "$took" -ge "$tmin" ] && [ "$took" -le "$tmax" ] || problems+=" took ${took}s (want $tmin..$tmax);"
  if [ -n "$problems" ]; then
    echo "FAIL $name:$problems"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $name (${took}s)"
  fi
done <<'CASES'
lock free, runs at once|-|0|60|clean|0|no|0|5
lists lock released after 3 s: waits, then succeeds|lists/lock|3|60|clean|0|yes|2|15
archives lock released after 3 s: waits, then succeeds|cache/archives/lock|3|60|clean|0|yes|2|15
dpkg lock released after 3 s: waits, then installs|dpkg/lock-frontend|3|60|install -y bash|0|yes|2|15
lock kept past the bound: gives up with apt-get's message|lists/lock|30|3|clean|100|yes|3|12
other failure: fails at once|-|0|60|no-such-command|100|no|0|5
CASES
[ "$failures" -eq 0 ] || exit 1
