#!/usr/bin/env bash
# The package test's throw-away system: this machine's root under an overlay whose changes
# live in memory, booted with systemd-nspawn (loopback only) into
# sorvanel-package-check.target, which runs system_check.sh with the package and powers off.
# Prints system_check.sh's log (or, when there is none, the system's console). Run it in a
# mount namespace of its own, as root:
#   unshare --mount --propagation private -- throwaway_system.sh WORK_DIR DEB SOURCE_DIR
# WORK_DIR/e2e.conf and WORK_DIR/sign-in-*.sh, when there, are handed on to system_check.sh,
# and the folders listed in WORK_DIR/e2e.binds are bound into the system read-only at their
# own paths.
set -euo pipefail
work=$1
deb=$2
source_dir=$3
here=$source_dir/tests/package

layers=$work/layers
mkdir -p "$layers"
mount -t tmpfs tmpfs "$layers"
mkdir "$layers/upper" "$layers/work" "$layers/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" \
  "$layers/root"
root=$layers/root

# The checks start from a system without the package, whatever this machine holds: the
# package's files and dpkg's record of it, the services' links and drop-ins in /etc, the
# accounts' folders and the user "sorvanel" of older versions are removed in the overlay (only
# there: the machine keeps them).
if [ -f "$root/var/lib/dpkg/info/sorvanel.list" ]; then
  while read -r path; do
    if [ -L "$root$path" ] || [ -f "$root$path" ]; then rm -f "$root$path"; fi
  done <"$root/var/lib/dpkg/info/sorvanel.list"
fi
rm -rf "$root"/var/lib/dpkg/info/sorvanel.* "$root/usr/bin/sorvanel" \
  "$root/usr/libexec/sorvanel" \
  "$root"/usr/lib/systemd/system/sorvanel*.service "$root"/lib/systemd/system/sorvanel*.service \
  "$root/usr/share/doc/sorvanel" "$root/usr/share/man/man1/sorvanel.1.gz" \
  "$root"/etc/systemd/system/sorvanel* "$root"/etc/systemd/system/*/sorvanel*.service \
  "$root"/var/lib/sorvanel* "$root"/var/lib/private/sorvanel*
for status in status status-old available; do
  file=$root/var/lib/dpkg/$status
  grep -qx 'Package: sorvanel' "$file" 2>/dev/null || continue
  awk 'BEGIN { RS = ""; ORS = "\n\n" } index($0, "Package: sorvanel\n") != 1' "$file" \
    >"$file.new"
  mv "$file.new" "$file"
done
for database in passwd group shadow gshadow; do
  file=$root/etc/$database
  grep -q '^sorvanel:' "$file" 2>/dev/null || continue
  sed '/^sorvanel:/d' "$file" >"$file.new"
  chmod --reference="$file" "$file.new"
  chown --reference="$file" "$file.new"
  mv "$file.new" "$file"
done

# systemd-nspawn keeps its state in /run, which must be a file system of its own.
mount -t tmpfs tmpfs /run
systemd-id128 new >"$root/etc/machine-id"
# A container image's policy-rc.d that forbids starting services has no place on a server.
rm -f "$root/usr/sbin/policy-rc.d"

# The checks' own folder, at a name of its own: the machine's root may already hold a /check
# (a checkout, say), which the overlay would show through.
check_dir=$(mktemp -d "$root/sorvanel-package-check.XXXXXX")
chmod 0755 "$check_dir"
check=${check_dir#"$root"}
cp "$deb" "$check_dir/sorvanel.deb"
cp "$here/system_check.sh" "$here/sandbox_probe.sh" "$source_dir/tests/support/fabric_standin.sh" \
  "$check_dir/"
for file in e2e.conf sign-in-single.sh sign-in-work.sh; do
  [ ! -f "$work/$file" ] || cp "$work/$file" "$check_dir/"
done
cat >"$root/etc/systemd/system/sorvanel-package-check.service" <<UNIT
[Unit]
Description=sorvanel package checks
SuccessAction=poweroff-force
FailureAction=poweroff-force
[Service]
Type=oneshot
ExecStart=$check/system_check.sh $check
StandardOutput=file:$check/system_check.log
StandardError=inherit
TimeoutStartSec=300
UNIT
printf '[Unit]\nRequires=sorvanel-package-check.service\nAfter=sorvanel-package-check.service\n' \
  >"$root/etc/systemd/system/sorvanel-package-check.target"

binds=()
if [ -f "$work/e2e.binds" ]; then
  while read -r tree; do binds+=("--bind-ro=$tree"); done <"$work/e2e.binds"
fi
# CAP_IPC_LOCK: without it the container's own system call filter denies mlock(), which a
# real machine allows the service (libgcrypt, loaded with FFmpeg, locks its pool).
status=0
timeout 360 systemd-nspawn --quiet --directory="$root" --private-network --register=no \
  --keep-unit --link-journal=no --capability=CAP_IPC_LOCK "${binds[@]}" \
  --boot -- systemd.unit=sorvanel-package-check.target \
  >"$work/boot.log" 2>&1 </dev/null || status=$?
[ "$status" -eq 0 ] || echo "systemd-nspawn ended with status $status"
if [ -f "$check_dir/system_check.log" ]; then
  cat "$check_dir/system_check.log"
else
  echo "no log from the throw-away system; its console:"
  cat "$work/boot.log"
fi
