#!/usr/bin/env bash
# Runs inside the throw-away system that package_test.sh boots (systemd as its init, loopback
# only), as a service of that system, with the package in the folder it is given (its own):
#   system_check.sh CHECK_DIR
#   - checks that the system starts without the package, its folders and its users;
#   - installs, reinstalls, removes, installs again and purges the package as an
#     administrator's dpkg does, with the maintainer scripts talking to a running systemd;
#   - signs accounts in as the README has it (CHECK_DIR/sign-in-*.sh, its commands) and runs
#     the one-account unit and instances of the template with their sandboxes, each as a user
#     of its own, and the program's --version, the Fabric stand-in and a Go program
#     (sandbox_probe.sh) in them; the program reads the account's .env itself;
#   - sets up accounts as sorvanel 0.5.0 did (the user sorvanel, /var/lib/sorvanel), which
#     keep running where they are after the install, and moves them as the README has it.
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
# owner FOLDER: its owner's user and group ids (a dynamic user has no name while stopped).
owner() { stat -L -c %u:%g "$1"; }

# The system has loopback only: nothing to wait for before the services start. systemd-run
# --pty (the README's sign-in) talks to systemd over D-Bus.
systemctl mask --runtime --quiet network-online.target
systemctl start dbus.socket || fail "no D-Bus: $(systemctl status dbus.socket 2>&1 | tail -3)"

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

# probe UNIT FOLDER [OTHER_FOLDER...]: runs UNIT once with sandbox_probe.sh in place of the
# program's main run, the Fabric stand-in cached in FOLDER/data, and checks what the probe saw;
# the other accounts' folders must be out of its reach.
probe() {
  local unit=$1 folder=$2 out=$check/probe-$1.out
  shift 2
  install -d -o "$(owner "$folder" | cut -d: -f1)" -g "$(owner "$folder" | cut -d: -f2)" \
    -m 0700 "$folder/data"
  install -o "$(owner "$folder" | cut -d: -f1)" -g "$(owner "$folder" | cut -d: -f2)" -m 0755 \
    $check/fabric_standin.sh "$folder/data/fabric-linux-amd64"
  mkdir -p "/etc/systemd/system/$unit.d"
  cat >"/etc/systemd/system/$unit.d/probe.conf" <<UNIT
[Service]
Type=oneshot
Restart=no
ExecStart=
ExecStart=/usr/bin/sorvanel --version
ExecStart=$check/sandbox_probe.sh $url $*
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
  rm -r "/etc/systemd/system/$unit.d/probe.conf" "$folder/data/fabric-linux-amd64"
  rmdir --ignore-fail-on-non-empty "/etc/systemd/system/$unit.d"
  systemctl daemon-reload
}
# ran UNIT LINE: the probe's summary line for UNIT was LINE.
ran() {
  grep -qxF "$2" "$check/probe-$1.out" || fail "$1 ran elsewhere or as someone else, expected: $2"
}

# sign_in LABEL FOLDER: the README's first sign-in of an account (LABEL single: the one-account
# service's), its questions answered on its terminal as they come: an api_id and an api_hash.
# Then the program tries to reach Telegram, which is not there (loopback only): it ends by
# itself, or SIGTERM stops it as the README says.
sign_in() {
  local label=$1 folder=$2 script=$check/sign-in-$1.sh out=$check/sign-in-$1.out
  local answers=$check/sign-in-$1.answers
  [ -f "$script" ] ||
    sed "s|sorvanel-work|sorvanel-$label|g; s|sorvanel/work|sorvanel/$label|g" \
      $check/sign-in-work.sh >"$script"
  rm -f "$answers"
  mkfifo "$answers"
  timeout 90 sh "$script" <"$answers" >"$out" 2>&1 &
  local runner=$! to_terminal
  exec {to_terminal}>"$answers"
  answer() { # answer QUESTION TEXT: TEXT once QUESTION is on the terminal
    for _ in $(seq 300); do
      grep -qF "$1" "$out" && break
      sleep 0.1
    done
    printf '%s\n' "$2" >&"$to_terminal"
  }
  answer "Telegram api_id: " 12345
  answer "Telegram api_hash: " 0123456789abcdef0123456789abcdef
  for _ in $(seq 300); do
    [ -s "$folder/data/sorvanel.json" ] && break
    sleep 0.1
  done
  systemctl stop sorvanel-sign-in 2>/dev/null
  wait $runner
  exec {to_terminal}>&-
  echo "--- the sign-in of $label:"
  cat "$out"
  local data=$folder/data/sorvanel.json
  if [ -s "$data" ]; then
    expect "$data" "$(stat -c '%u:%g %a' "$data")" "$(owner "$folder") 600"
    grep -q '"api_id": *12345' "$data" || fail "$data: $(cat "$data")"
  else
    fail "the sign-in of $label wrote no data file"
  fi
  local uid
  uid=$(owner "$folder" | cut -d: -f1)
  if [ "$uid" -lt 61184 ] || [ "$uid" -gt 65519 ]; then
    fail "$folder belongs to $uid, not a dynamic user"
  fi
}

# program_run UNIT OUT: runs UNIT's real program once (stopped after 10 s), its output in OUT.
program_run() {
  mkdir -p "/etc/systemd/system/$1.d"
  printf '[Service]\nType=oneshot\nRestart=no\nExecStart=\nExecStart=-/usr/bin/timeout 10 %s\n%s\n' \
    /usr/bin/sorvanel "StandardOutput=append:$2" >"/etc/systemd/system/$1.d/program.conf"
  systemctl daemon-reload
  rm -f "$2"
  systemctl start "$1" || fail "$1: $(systemctl status "$1" 2>&1 | tail -5)"
  rm "/etc/systemd/system/$1.d/program.conf"
  rmdir --ignore-fail-on-non-empty "/etc/systemd/system/$1.d"
  systemctl daemon-reload
}

# start_once UNIT: starts UNIT's program, which ends by itself here (no Telegram to reach).
start_once() {
  run systemctl start "$1"
  for _ in $(seq 100); do
    systemctl -q is-active "$1" || break
    sleep 0.1
  done
  systemctl -q is-active "$1" && fail "$1 still runs"
  journalctl -q -o cat -u "$1" | tail -5
}

step "a system without the package"
dpkg-query -W sorvanel >/dev/null 2>&1 && fail "dpkg knows sorvanel before the install"
getent passwd sorvanel >/dev/null && fail "the user sorvanel is there before the install"
for path in /usr/bin/sorvanel /usr/libexec/sorvanel /lib/systemd/system/sorvanel.service \
  /var/lib/sorvanel /var/lib/sorvanel-single /var/lib/private/sorvanel /var/lib/private/sorvanel-single \
  /etc/systemd/system/multi-user.target.wants/sorvanel.service; do
  [ -e "$path" ] || [ -L "$path" ] && fail "$path is there before the install"
done

step "install"
run dpkg -i "$deb"
getent passwd sorvanel >/dev/null && fail "the install made the user sorvanel"
[ -e /var/lib/sorvanel ] && fail "the install made /var/lib/sorvanel"
expect "sorvanel.service after install" "$(systemctl is-enabled sorvanel.service)" disabled
for unit in sorvanel.service sorvanel@work.service; do
  expect "$unit: DynamicUser" "$(systemctl show -P DynamicUser $unit)" yes
  expect "$unit: EnvironmentFiles" "$(systemctl show -P EnvironmentFiles $unit)" ""
  systemctl show -P Environment $unit | tr ' ' '\n' | grep -qx SORVANEL_LOG_CONTENT=off ||
    fail "$unit: no SORVANEL_LOG_CONTENT=off in $(systemctl show -P Environment $unit)"
done
expect "sorvanel.service: User" "$(systemctl show -P User sorvanel.service)" sorvanel-single
expect "sorvanel@work.service: User" "$(systemctl show -P User sorvanel@work.service)" sorvanel-work

single=/var/lib/private/sorvanel-single
step "one account: the first sign-in as the README has it, then sorvanel.service"
sign_in single $single
probe sorvanel.service $single
ran sorvanel.service "probe ran in $single as sorvanel-single, HOME=$single, account=none, log content off"
grep -qx 'data file: readable' $check/probe-sorvanel.service.out ||
  fail "sorvanel.service cannot read the data file of the sign-in"

step "two more accounts, each a user of its own"
work=/var/lib/private/sorvanel/work
personal=/var/lib/private/sorvanel/personal
sign_in work $work
sign_in personal $personal
[ "$(owner $work)" != "$(owner $personal)" ] && [ "$(owner $work)" != "$(owner $single)" ] ||
  fail "accounts share a user: $(owner $single), $(owner $work), $(owner $personal)"
# Its .env as the README puts it there; the unit does not hand it to the program's environment.
echo SORVANEL_PROBE_ACCOUNT=work >$check/work.env
run install -m 0600 -o "$(owner /var/lib/sorvanel/work | cut -d: -f1)" \
  -g "$(owner /var/lib/sorvanel/work | cut -d: -f2)" $check/work.env /var/lib/sorvanel/work/.env
probe sorvanel@work.service $work /var/lib/sorvanel/personal /var/lib/sorvanel-single $personal
ran sorvanel@work.service "probe ran in $work as sorvanel-work, HOME=$work, account=none, log content off"
[ -e $work/.config/fabric/.env ] || fail "the second account has no Fabric configuration of its own"
probe sorvanel@personal.service $personal /var/lib/sorvanel/work $work $single
ran sorvanel@personal.service \
  "probe ran in $personal as sorvanel-personal, HOME=$personal, account=none, log content off"

step "the program reads the account's .env itself, with its checks"
echo SORVANEL_CATCH_UP_MINUTES=soon >$work/.env
program_run sorvanel@work.service $check/program-work.out
cat $check/program-work.out
grep -q '^Error: .*SORVANEL_CATCH_UP_MINUTES' $check/program-work.out ||
  fail "the program did not read the account's .env"
chmod 0664 $work/.env
program_run sorvanel@work.service $check/program-work.out
cat $check/program-work.out
grep -q "WARN .*Ignoring the .env file \"$work/.env\": it is writable by group or others (mode 0664)" \
  $check/program-work.out || fail "the program read a .env that others may write"
grep -q 'SORVANEL_CATCH_UP_MINUTES' $check/program-work.out && fail "a refused .env was read"
rm $work/.env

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

step "purge: the accounts' folders stay"
run dpkg --purge sorvanel
dpkg-query -W sorvanel >/dev/null 2>&1 && fail "the package is still known after purge"
[ -s $work/data/sorvanel.json ] || fail "purge took the data"

# What sorvanel 0.5.0 made: its user and folder (its postinst), the one-account service's
# files and an instance's folder (its README). Beside them stay the accounts made above; the
# one-account service's folder goes, for it to be moved in again below.
step "accounts set up with 0.5.0 keep running as they did"
rm -rf /var/lib/sorvanel-single $single
run adduser --system --group --home /var/lib/sorvanel --no-create-home --quiet sorvanel
chown sorvanel:sorvanel /var/lib/sorvanel
chmod 0700 /var/lib/sorvanel
run install -d -o sorvanel -g sorvanel -m 0700 /var/lib/sorvanel/data /var/lib/sorvanel/old \
  /var/lib/sorvanel/old/data
echo 'SORVANEL_PROBE_ACCOUNT=single' | install -o sorvanel -g sorvanel -m 0600 /dev/stdin /var/lib/sorvanel/.env
echo session | install -o sorvanel -g sorvanel -m 0600 /dev/stdin /var/lib/sorvanel/data/sorvanel.json
echo session | install -o sorvanel -g sorvanel -m 0600 /dev/stdin /var/lib/sorvanel/old/data/sorvanel.json
run dpkg -i "$deb"
older=/etc/systemd/system/sorvanel.service.d/older-layout.conf
older_old=/etc/systemd/system/sorvanel@old.service.d/older-layout.conf
[ -f $older ] || fail "no $older"
[ -f $older_old ] || fail "no $older_old"
for label in work personal; do
  [ -e /etc/systemd/system/sorvanel@$label.service.d ] && fail "sorvanel@$label kept as an older account"
done
probe sorvanel.service /var/lib/sorvanel /var/lib/sorvanel/work $work
ran sorvanel.service \
  "probe ran in /var/lib/sorvanel as sorvanel, HOME=/var/lib/sorvanel, account=none, log content off"
probe sorvanel@old.service /var/lib/sorvanel/old $work
ran sorvanel@old.service \
  "probe ran in /var/lib/sorvanel/old as sorvanel, HOME=/var/lib/sorvanel/old, account=none, log content off"
[ -d /var/lib/sorvanel/old ] && [ ! -L /var/lib/sorvanel/old ] ||
  fail "/var/lib/sorvanel/old was moved"
expect "/var/lib/sorvanel/old" "$(stat -c %U /var/lib/sorvanel/old)" sorvanel
# A new account beside them, below the older one-account folder (the user sorvanel's alone).
probe sorvanel@work.service $work /var/lib/sorvanel/old
ran sorvanel@work.service "probe ran in $work as sorvanel-work, HOME=$work, account=none, log content off"

step "install again while accounts run: they are restarted as they were"
for label in old idle; do
  mkdir -p /etc/systemd/system/sorvanel@$label.service.d
  printf '[Service]\nExecStart=\nExecStart=/bin/sleep infinity\n' \
    >/etc/systemd/system/sorvanel@$label.service.d/idle.conf
done
systemctl daemon-reload
run systemctl start sorvanel@old.service sorvanel@idle.service
run systemctl enable --quiet sorvanel@work.service
before_old=$(systemctl show -P InvocationID sorvanel@old.service)
before_idle=$(systemctl show -P InvocationID sorvanel@idle.service)
run dpkg -i "$deb"
for label in old idle; do
  expect "sorvanel@$label after reinstall" "$(systemctl is-active sorvanel@$label.service)" active
done
[ "$(systemctl show -P InvocationID sorvanel@old.service)" != "$before_old" ] &&
  [ "$(systemctl show -P InvocationID sorvanel@idle.service)" != "$before_idle" ] ||
  fail "the running services were not restarted"
user_of() { ps -o user= -p "$(systemctl show -P MainPID "$1")"; }
expect "sorvanel@old's user after reinstall" "$(user_of sorvanel@old.service)" sorvanel
expect "sorvanel@idle's user after reinstall" "$(user_of sorvanel@idle.service)" sorvanel-idle

step "remove: services stopped, folders, drop-ins and the administrator's choices kept"
run dpkg -r sorvanel
[ -e /usr/bin/sorvanel ] && fail "/usr/bin/sorvanel left after remove"
[ -e /usr/libexec/sorvanel ] && fail "/usr/libexec/sorvanel left after remove"
for label in old idle; do
  expect "sorvanel@$label after remove" "$(systemctl is-active sorvanel@$label.service)" inactive
  rm -r /etc/systemd/system/sorvanel@$label.service.d/idle.conf
done
[ -d $work/data ] || fail "remove took the data"
[ -f $older_old ] || fail "remove took $older_old"
wants=/etc/systemd/system/multi-user.target.wants/sorvanel@work.service
[ -L "$wants" ] || fail "remove took the enabled state of sorvanel@work"

step "install again"
run dpkg -i "$deb"
expect "sorvanel@work after reinstall" "$(systemctl is-enabled sorvanel@work.service)" enabled

step "purge, then install again: the older accounts are found again"
run dpkg --purge sorvanel
[ -L "$wants" ] && fail "purge left $wants"
[ -e $older ] || [ -e $older_old ] && fail "purge left the drop-ins of the older accounts"
[ -d $work/data ] && [ -d /var/lib/sorvanel/old/data ] || fail "purge took the data"
run dpkg -i "$deb"
[ -f $older ] && [ -f $older_old ] || fail "the install after purge did not keep the older accounts"

step "moving the older accounts as the README has it"
# The one-account service: its files into a folder of their own, which systemd gives to its
# user at its next start; /var/lib/sorvanel then holds only the instances' folders.
run systemctl stop sorvanel
run install -d -m 0700 /var/lib/sorvanel-single
run mv /var/lib/sorvanel/data /var/lib/sorvanel-single/
run mv /var/lib/sorvanel/.config /var/lib/sorvanel/.env /var/lib/sorvanel-single/
run rm $older
run systemctl daemon-reload
start_once sorvanel.service
probe sorvanel.service $single /var/lib/sorvanel /var/lib/sorvanel/old $work
ran sorvanel.service "probe ran in $single as sorvanel-single, HOME=$single, account=none, log content off"
expect "the moved one-account data" "$(cat $single/data/sorvanel.json)" session
run chown root:root /var/lib/sorvanel
run chmod 0755 /var/lib/sorvanel
# A later install finds the instance that has not moved yet, and the moved account no more.
run dpkg --purge sorvanel
run dpkg -i "$deb"
[ -f $older_old ] || fail "the install after the one-account move lost sorvanel@old"
[ -e $older ] && fail "the install kept the moved one-account service as an older account"
# An instance: without its drop-in, systemd moves its folder to the account's own user.
run systemctl stop sorvanel@old
run rm $older_old
run systemctl daemon-reload
start_once sorvanel@old.service
old=/var/lib/private/sorvanel/old
probe sorvanel@old.service $old $work $single
ran sorvanel@old.service "probe ran in $old as sorvanel-old, HOME=$old, account=none, log content off"
expect "the moved instance's data" "$(cat $old/data/sorvanel.json)" session
run deluser --system --quiet sorvanel
probe sorvanel@work.service $work $old $single
ran sorvanel@work.service "probe ran in $work as sorvanel-work, HOME=$work, account=none, log content off"

step "an account's folder removed as the README has it"
run systemctl clean --what=state sorvanel@personal
[ -e $personal ] || [ -L /var/lib/sorvanel/personal ] && fail "sorvanel@personal's folder is still there"
run dpkg --purge sorvanel

echo "checks done: $failures failed"
