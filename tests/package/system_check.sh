#!/usr/bin/env bash
# Runs inside the throw-away system that package_test.sh boots (systemd as its init, loopback
# only), as a service of that system, with the package in the folder it is given (its own):
#   system_check.sh CHECK_DIR
#   - installs, reinstalls, removes, installs again and purges the package as an
#     administrator's dpkg does, with the maintainer scripts talking to a running systemd;
#   - runs the one-account unit and an instance of the template with their sandboxes and the
#     program's --version, the Fabric stand-in and a Go program (sandbox_probe.sh) in them.
# Prints what it does and "FAIL: ..." for each fault; the last line is "checks done: N failed".
set -uo pipefail
check=$1
deb=$check/sorvanel.deb
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
step() { echo "== $*"; }
run() { "$@" >$check/last.out 2>&1 || fail "$* failed: $(cat $check/last.out)"; }
expect() { # expect WHAT ACTUAL EXPECTED
  [ "$2" = "$3" ] || fail "$1: '$2', expected '$3'"
}

# The system has loopback only: nothing to wait for before the services start.
systemctl mask --runtime --quiet network-online.target

# The HTTP server the Go child fetches from.
mkdir -p $check/www
echo '{"answer": 42}' >$check/www/probe.json
/usr/bin/python3 -u -m http.server --bind 127.0.0.1 --directory $check/www 0 \
  >$check/http.log 2>&1 &
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' $check/http.log)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "no HTTP server: $(cat $check/http.log)"
url=http://127.0.0.1:$port/probe.json

# probe UNIT FOLDER: runs UNIT once with sandbox_probe.sh in place of the program's main run,
# the Fabric stand-in cached in FOLDER/data, and checks what the probe saw.
probe() {
  local unit=$1 folder=$2 out=$check/probe-$1.out
  install -d -o sorvanel -g sorvanel -m 0700 "$folder/data"
  install -o sorvanel -g sorvanel -m 0755 $check/fabric_standin.sh "$folder/data/fabric-linux-amd64"
  mkdir -p "/etc/systemd/system/$unit.d"
  cat >"/etc/systemd/system/$unit.d/probe.conf" <<UNIT
[Service]
Type=oneshot
Restart=no
ExecStart=
ExecStart=/usr/bin/sorvanel --version
ExecStart=$check/sandbox_probe.sh $url
StandardInputText=openai
StandardInputText=gpt-4o
StandardOutput=append:$out
StandardError=inherit
UNIT
  systemctl daemon-reload
  rm -f "$out"
  systemctl start "$unit" || fail "$unit: $(systemctl status "$unit" 2>&1 | tail -5)"
  echo "--- $unit:"
  cat "$out"
  grep -q '^Sorvanel v.* running on ' "$out" || fail "$unit: no banner from sorvanel --version"
  grep -q '^FAIL' "$out" && fail "$unit: the probe found faults"
  rm -r "/etc/systemd/system/$unit.d" "$folder/data/fabric-linux-amd64"
  systemctl daemon-reload
}

step "install"
run dpkg -i "$deb"
expect "the user" "$(getent passwd sorvanel | cut -d: -f6,7)" "/var/lib/sorvanel:/usr/sbin/nologin"
expect "the data directory" "$(stat -c '%U:%G %a' /var/lib/sorvanel)" "sorvanel:sorvanel 700"
expect "sorvanel.service after install" "$(systemctl is-enabled sorvanel.service)" disabled

step "one account: sorvanel.service"
probe sorvanel.service /var/lib/sorvanel
grep -qx 'probe ran in /var/lib/sorvanel as sorvanel, HOME=/var/lib/sorvanel, account=none' \
  $check/probe-sorvanel.service.out || fail "sorvanel.service ran in the wrong place"

step "a second account: sorvanel@work.service"
# As the README has it: the account's folder and its own .env before the first sign-in.
install -d -o sorvanel -g sorvanel -m 0700 /var/lib/sorvanel/work
echo SORVANEL_PROBE_ACCOUNT=work >/var/lib/sorvanel/work/.env
probe sorvanel@work.service /var/lib/sorvanel/work
grep -qx 'probe ran in /var/lib/sorvanel/work as sorvanel, HOME=/var/lib/sorvanel/work, account=work' \
  $check/probe-sorvanel@work.service.out || fail "sorvanel@work.service ran in the wrong place"
[ -e /var/lib/sorvanel/work/.config/fabric/.env ] || fail "the second account has no Fabric configuration of its own"

if [ -f $check/e2e.conf ]; then
  step "end-to-end cases in an account's sandbox: sorvanel@e2e.service"
  mkdir -p /etc/systemd/system/sorvanel@e2e.service.d
  { cat $check/e2e.conf; echo "StandardOutput=append:$check/e2e.out"; echo "StandardError=inherit"; } \
    >/etc/systemd/system/sorvanel@e2e.service.d/e2e.conf
  systemctl daemon-reload
  systemctl start sorvanel@e2e.service ||
    fail "the end-to-end cases failed in the sandbox: $(systemctl status sorvanel@e2e.service 2>&1 | tail -5)"
  cat $check/e2e.out
  grep -q '^\[  PASSED  \] [1-9]' $check/e2e.out || fail "no end-to-end case passed in the sandbox"
  rm -r /etc/systemd/system/sorvanel@e2e.service.d
  systemctl daemon-reload
fi

step "install again while an account's service runs: it is restarted"
mkdir -p /etc/systemd/system/sorvanel@idle.service.d
printf '[Service]\nExecStart=\nExecStart=/bin/sleep infinity\n' \
  >/etc/systemd/system/sorvanel@idle.service.d/idle.conf
systemctl daemon-reload
run systemctl start sorvanel@idle.service
run systemctl enable --quiet sorvanel@work.service
before=$(systemctl show -P InvocationID sorvanel@idle.service)
run dpkg -i "$deb"
expect "sorvanel@idle after reinstall" "$(systemctl is-active sorvanel@idle.service)" active
[ "$(systemctl show -P InvocationID sorvanel@idle.service)" != "$before" ] ||
  fail "the running service was not restarted"

step "remove: services stopped, data, user and the administrator's choices kept"
run dpkg -r sorvanel
[ -e /usr/bin/sorvanel ] && fail "/usr/bin/sorvanel left after remove"
expect "sorvanel@idle after remove" "$(systemctl is-active sorvanel@idle.service)" inactive
[ -d /var/lib/sorvanel/work/data ] || fail "remove took the data"
getent passwd sorvanel >/dev/null || fail "remove took the user"
wants=/etc/systemd/system/multi-user.target.wants/sorvanel@work.service
[ -L "$wants" ] || fail "remove took the enabled state of sorvanel@work"

step "install again"
run dpkg -i "$deb"
expect "sorvanel@work after reinstall" "$(systemctl is-enabled sorvanel@work.service)" enabled
expect "the data directory" "$(stat -c '%U:%G %a' /var/lib/sorvanel)" "sorvanel:sorvanel 700"

step "purge, then install again"
uid=$(id -u sorvanel)
run dpkg --purge sorvanel
dpkg-query -W sorvanel >/dev/null 2>&1 && fail "the package is still known after purge"
[ -L "$wants" ] && fail "purge left $wants"
[ -d /var/lib/sorvanel/work/data ] || fail "purge took the data"
run dpkg -i "$deb"
expect "the user after purge and install" "$(id -u sorvanel)" "$uid"
run dpkg --purge sorvanel

echo "checks done: $failures failed"
