#!/usr/bin/env bash
# The Debian package as a user gets it: built from the given executable, it holds what it
# should, its executable runs from the unpacked tree, and systemd accepts its service unit.
#   package_test.sh SOURCE_DIR EXECUTABLE
set -euo pipefail
source_dir=$1
executable=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

deb=$(SORVANEL_EXECUTABLE=$executable "$source_dir/scripts/package.sh" "$work/out")
version=$("$executable" --version | sed -n 's/^Sorvanel v\([^ ]*\) .*/\1/p')
[ "$(basename "$deb")" = "sorvanel_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "package name $(basename "$deb")"

# The files, their modes and owners.
contents=$(dpkg-deb --contents "$deb")
echo "$contents"
for expected in \
  '-rwxr-xr-x root/root .* ./usr/bin/sorvanel$' \
  '-rw-r--r-- root/root .* ./usr/share/doc/sorvanel/README.md$' \
  '-rw-r--r-- root/root .* ./usr/share/doc/sorvanel/copyright$' \
  '-rw-r--r-- root/root .* ./lib/systemd/system/sorvanel.service$'; do
  grep -Eq -- "^$expected" <<<"$contents" || fail "no entry like: $expected"
done
files=$(grep -c '^-' <<<"$contents")
[ "$files" -eq 4 ] || fail "$files files in the package, expected 4"

# The control data: dependencies from dpkg-shlibdeps, the maintainer scripts.
control=$(dpkg-deb --field "$deb")
echo "$control"
depends=$(dpkg-deb --field "$deb" Depends)
depends_names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
for library in libc6 libstdc++6 libssl3 libcurl4 libavformat59 adduser; do
  grep -Fxq "$library" <<<"$depends_names" || fail "Depends lacks $library: $depends"
done
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "Version field"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './postinst' || fail "no postinst"
grep -q 'whisper.cpp' <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/sorvanel/copyright) ||
  fail "copyright does not name whisper.cpp"

# The executable of the unpacked tree answers without touching the network or ./data.
dpkg-deb -x "$deb" "$work/tree"
mkdir "$work/run"
banner=$(cd "$work/run" && env -i PATH=/usr/bin:/bin "$work/tree/usr/bin/sorvanel" --version)
[ "$banner" = "$("$executable" --version)" ] || fail "--version from the package: $banner"
[[ "$banner" == "Sorvanel v$version running on "* ]] || fail "banner: $banner"
[ -z "$(ls -A "$work/run")" ] || fail "--version left files behind"
# A stripped executable: the package does not carry the build's debug information.
if readelf -S "$work/tree/usr/bin/sorvanel" | grep -q '\.debug_info'; then
  fail "the packaged executable carries debug information"
fi

# The service unit, checked by systemd in a root made of this machine's units and the
# unpacked package (so that its ExecStart is there, as after installing). systemd-analyze
# reports some faults (unknown keys, bad values) only as messages: any message fails.
system_root=$work/system-root
mkdir -p "$system_root/lib/systemd"
cp -a /lib/systemd/system "$system_root/lib/systemd/"
cp -a "$work/tree/." "$system_root/"
unit=$system_root/lib/systemd/system/sorvanel.service
if ! messages=$(systemd-analyze --root="$system_root" verify "$unit" 2>&1) ||
  [ -n "$messages" ]; then
  fail "systemd-analyze verify: $messages"
fi
for setting in 'Restart=always' 'RestartSec=' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
  'ReadWritePaths=/var/lib/sorvanel' 'PrivateTmp=yes' 'WorkingDirectory=/var/lib/sorvanel' \
  'EnvironmentFile=-/var/lib/sorvanel/.env' 'ExecStart=/usr/bin/sorvanel' 'KillSignal=SIGTERM'; do
  grep -q "^$setting" "$unit" || fail "the unit lacks $setting"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "package checks passed: $deb"
