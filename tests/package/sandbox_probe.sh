#!/bin/sh
# Runs as a sorvanel unit's ExecStart in the throw-away system of the package test, so in the
# unit's sandbox, as the service user, in the account's folder:
#   sandbox_probe.sh URL [OTHER_FOLDER...]
# Checks that the sandbox is in force, then runs what the program runs as children there: the
# Fabric stand-in cached in ./data (its setup answered on standard input, as the unit's
# StandardInputText gives it) and a Go program fetching URL over HTTP, standing in for Fabric's
# Go runtime and network use. Prints "FAIL: ..." for each fault, then one summary line.
url=$1
shift
fail() { echo "FAIL: $*"; }

# The sandbox: a few of its marks, so that the runs below are known to happen inside it.
status=$(cat /proc/self/status)
echo "$status" | grep -Eq '^NoNewPrivs:[[:space:]]+1$' || fail "new privileges allowed"
echo "$status" | grep -Eq '^CapBnd:[[:space:]]+0+$' || fail "capabilities left"
echo "$status" | grep -Eq '^Seccomp:[[:space:]]+2$' || fail "no system call filter"
[ "$(umask)" = 0077 ] || fail "umask $(umask)"
grep -Eq '^Max core file size +0 +0 ' /proc/self/limits || fail "core files allowed"
touch /usr/sandbox-probe 2>/dev/null && fail "/usr is writable"
[ -e /proc/cpuinfo ] && fail "/proc shows more than processes"
[ -z "$(find /dev -type b 2>/dev/null)" ] || fail "block devices in /dev"
if touch ./sandbox-probe; then rm ./sandbox-probe; else fail "the account's folder is not writable"; fi
# The other accounts' folders (and so their keys) are out of reach.
for other in "$@"; do
  ls -A "$other/" >/dev/null 2>&1 &&
    fail "another account's folder is readable: $other ($(ls -ld "$other" "$other/" 2>&1))"
done

# Fabric's place: the stand-in's setup writes $HOME/.config/fabric/.env, the account's alone.
fabric=./data/fabric-linux-amd64
setup=$("$fabric" --setup 2>&1) || fail "fabric --setup: $setup"
config=$HOME/.config/fabric/.env
[ "$(stat -c %a "$config" 2>&1)" = 600 ] || fail "$config: $(stat -c %a "$config" 2>&1)"
patterns=$("$fabric" --listpatterns 2>&1)
echo "$patterns" | grep -qx extract_wisdom || fail "fabric --listpatterns: $patterns"

# A Go child on the network (threads, signals, its open-file limit, sockets, HTTP).
answer=$(timeout 30 gron -m "$url" 2>&1)
echo "$answer" | grep -qx 'json.answer = 42;' || fail "gron $url: $answer"

# The data file of the account's sign-in, when there is one, is the service's to read.
if [ -r ./data/sorvanel.json ]; then
  echo "data file: readable"
elif [ -e ./data/sorvanel.json ]; then
  echo "data file: unreadable"
fi

echo "probe ran in $(pwd) as $(id -un), HOME=$HOME, account=${SORVANEL_PROBE_ACCOUNT:-none}," \
  "log content ${SORVANEL_LOG_CONTENT:-unset}"
