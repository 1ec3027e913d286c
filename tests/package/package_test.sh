#!/usr/bin/env bash
# The Debian package as a user gets it: built from the given executable, it holds what it
# should, lintian finds no error or warning, its executable runs from the unpacked tree, and
# systemd accepts its units and rates their sandbox. As root, the package then goes through
# install, reinstall, remove, install and purge in a throw-away system booted with the
# machine's own systemd, made from this machine's root without the package and its accounts:
# accounts sign in with the README's commands, both units run the program and Fabric-like
# children in their sandboxes, each account as its own user, and accounts set up as 0.5.0 did
# keep running and are moved (system_check.sh). Given the end-to-end test program, its transcription, Fabric
# and SIGTERM cases run there too, in the same sandbox (media from SORVANEL_TEST_MEDIA_DIR).
# Without root that part is skipped (exit 77).
#   package_test.sh SOURCE_DIR EXECUTABLE [E2E_TESTS]
set -euo pipefail
source_dir=$1
executable=$2
e2e_tests=${3:-}
here=$source_dir/tests/package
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
expected_files=(
  '-rwxr-xr-x root/root .* ./usr/bin/sorvanel$'
  '-rwxr-xr-x root/root .* ./usr/libexec/sorvanel/sorvanel-convert$'
  '-rw-r--r-- root/root .* ./usr/share/doc/sorvanel/README.md$'
  '-rw-r--r-- root/root .* ./usr/share/doc/sorvanel/sorvanel.env.example$'
  '-rw-r--r-- root/root .* ./usr/share/doc/sorvanel/copyright$'
  '-rw-r--r-- root/root .* ./usr/share/doc/sorvanel/changelog.gz$'
  '-rw-r--r-- root/root .* ./usr/share/man/man1/sorvanel.1.gz$'
  '-rw-r--r-- root/root .* ./lib/systemd/system/sorvanel.service$'
  '-rw-r--r-- root/root .* ./lib/systemd/system/sorvanel@.service$'
)
for expected in "${expected_files[@]}"; do
  grep -Eq -- "^$expected" <<<"$contents" || fail "no entry like: $expected"
done
files=$(grep -c '^-' <<<"$contents")
[ "$files" -eq "${#expected_files[@]}" ] ||
  fail "$files files in the package, expected ${#expected_files[@]}"

# The control data: dependencies from dpkg-shlibdeps, the maintainer scripts.
control=$(dpkg-deb --field "$deb")
echo "$control"
depends=$(dpkg-deb --field "$deb" Depends)
depends_names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
for library in libc6 libstdc++6 libssl3 libcurl4 libavformat59; do
  grep -Fxq "$library" <<<"$depends_names" || fail "Depends lacks $library: $depends"
done
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "Version field"
control_files=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for script in postinst prerm postrm; do
  grep -qx "./$script" <<<"$control_files" || fail "no $script"
done

# Debian's conventions, as lintian knows them: no error, no warning.
if ! lintian_out=$(lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1); then
  fail "lintian: $lintian_out"
fi
echo "lintian: ${lintian_out:-no tags}"

# The executable of the unpacked tree answers without touching the network or ./data.
dpkg-deb -x "$deb" "$work/tree"
mkdir "$work/run"
banner=$(cd "$work/run" && env -i PATH=/usr/bin:/bin "$work/tree/usr/bin/sorvanel" --version)
[ "$banner" = "$("$executable" --version)" ] || fail "--version from the package: $banner"
[[ "$banner" == "Sorvanel v$version running on "* ]] || fail "banner: $banner"
[ -z "$(ls -A "$work/run")" ] || fail "--version left files behind"
# Stripped executables: the package does not carry the build's debug information.
for file in usr/bin/sorvanel usr/libexec/sorvanel/sorvanel-convert; do
  if readelf -S "$work/tree/$file" | grep -q '\.debug_info'; then
    fail "the packaged $file carries debug information"
  fi
done
# FFmpeg is loaded by the audio converter alone, never by the program.
"$source_dir/tests/package/linkage_test.sh" "$work/tree/usr/bin/sorvanel" \
  "$work/tree/usr/libexec/sorvanel/sorvanel-convert" || fail "the packaged program loads FFmpeg"

# The units, checked by systemd in a root made of this machine's units and the unpacked
# package (so that ExecStart is there, as after installing): verify (which reports some faults,
# unknown keys or bad values, only as messages, so any message fails) and the exposure rating
# of the sandbox, at most 2.0 of 10. The template is checked through an instance. verify would
# look the manual page up on this machine rather than in the root (--man=no); lintian checks it.
system_root=$work/system-root
mkdir -p "$system_root/lib/systemd"
cp -a /lib/systemd/system "$system_root/lib/systemd/"
cp -a "$work/tree/." "$system_root/"
for unit in sorvanel.service sorvanel@work.service; do
  if ! messages=$(cd "$system_root" && systemd-analyze --root="$system_root" --man=no \
    verify "$unit" 2>&1) || [ -n "$messages" ]; then
    fail "systemd-analyze verify $unit: $messages"
  fi
  rating=$(systemd-analyze security --offline=true --root="$system_root" "$unit" 2>&1 |
    sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
  echo "$unit: exposure $rating"
  awk -v r="$rating" 'BEGIN { exit !(r != "" && r + 0 <= 2.0) }' ||
    fail "$unit: exposure '$rating', expected at most 2.0"
done
# The two units share one sandbox: everything from its first line on is the same.
sandbox() { sed -n '/^# What the program needs is/,$p' "$source_dir/packaging/debian/$1"; }
if [ -z "$(sandbox sorvanel.service)" ] ||
  [ "$(sandbox sorvanel.service)" != "$(sandbox sorvanel@.service)" ]; then
  fail "the sandboxes of sorvanel.service and sorvanel@.service differ"
fi

# The README's first sign-ins, the one account's and then the instance work's, for the
# throw-away system to run as they are written (without sudo).
awk -v dir="$work" '
  /^    sudo systemd-run --pty / { n++; on = 1 }
  on { line = $0; sub(/^    (sudo )?/, "", line); print line > (dir "/sign-in-" n ".sh") }
  on && !/\\$/ { on = 0 }' "$source_dir/README.md"
if [ -f "$work/sign-in-2.sh" ] && [ ! -f "$work/sign-in-3.sh" ] &&
  grep -q -- '--property=User=sorvanel-single ' "$work/sign-in-1.sh" &&
  grep -q -- '--property=User=sorvanel-work ' "$work/sign-in-2.sh"; then
  mv "$work/sign-in-1.sh" "$work/sign-in-single.sh"
  mv "$work/sign-in-2.sh" "$work/sign-in-work.sh"
else
  fail "the README does not give the two first sign-ins (systemd-run --pty) it should"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "package checks passed: $deb; the throw-away system needs root: skipped"
  exit 77
fi

# The end-to-end cases in the sandbox of an account's service: the program (from the build
# tree) signs in to the fake Telegram, transcribes with FFmpeg and whisper.cpp, sets Fabric up
# and stops on SIGTERM. The trees they read are bound into the throw-away system read-only
# (e2e.binds: they may lie on a file system of their own) and into the sandbox (they may lie
# below /tmp, /root or /home, which it hides).
if [ -n "$e2e_tests" ]; then
  trees=("$source_dir" "$(dirname "$(dirname "$executable")")" "$(dirname "$e2e_tests")")
  [ -z "${SORVANEL_TEST_MEDIA_DIR:-}" ] || trees+=("$SORVANEL_TEST_MEDIA_DIR")
  printf '%s\n' "${trees[@]}" >"$work/e2e.binds"
  e2e_cases=HandlersTest.Mp4OnAnotherDataCentreIsTranscribedAsAReply
  e2e_cases+=:HandlersTest.VoiceAndRoundVideosAreTranscribedAndWShowsProgress
  e2e_cases+=:FabricStartupTest.FirstRunDownloadsSetsUpOnTheTerminalAndUpdatesPatterns
  e2e_cases+=:TelegramTest.SigtermKeepsTheSessionAndTheNextStartAnswersWhatCameMeanwhile
  # The trees keep their owners and modes in the sandbox. When another user cannot reach them
  # (a checkout in a private folder, such as one made by mktemp), the cases run as root there:
  # the owner of such a tree, still without a single capability and under every other setting.
  run_as=
  if ! setpriv --reuid=65534 --regid=65534 --clear-groups -- \
      sh -c 'test -x "$1" && test -r "$2"' sh "$e2e_tests" "$source_dir/tests/package/system_check.sh"; then
    echo "note: the build and source trees are private to their owner: the end-to-end cases run as root in the sandbox"
    run_as=$'User=root\nGroup=root'
  fi
  cat >"$work/e2e.conf" <<UNIT
[Service]
Type=oneshot
Restart=no
ExecStart=
ExecStart=$e2e_tests --gtest_brief=1 --gtest_filter=$e2e_cases
${SORVANEL_TEST_MEDIA_DIR:+Environment=SORVANEL_TEST_MEDIA_DIR=$SORVANEL_TEST_MEDIA_DIR}
${run_as}
ProtectHome=tmpfs
BindReadOnlyPaths=${trees[*]}
TimeoutStartSec=300
UNIT
fi

# The throw-away system (throwaway_system.sh), in a mount namespace of its own.
log=$(unshare --mount --propagation private -- \
  "$here/throwaway_system.sh" "$work" "$deb" "$source_dir" 2>&1) ||
  fail "the throw-away system could not be set up"
echo "$log"
grep -qx 'checks done: 0 failed' <<<"$log" || fail "the checks in the throw-away system failed"

if [ "$failures" -ne 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "package checks passed: $deb"
