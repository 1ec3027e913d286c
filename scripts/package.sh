#!/usr/bin/env bash
# Builds the Debian package sorvanel_<version>_<arch>.deb from the default preset:
#   scripts/package.sh [OUT_DIR]        (default OUT_DIR: build/package)
# SORVANEL_EXECUTABLE=/path/to/sorvanel packages that executable instead of building one (the
# package test does so with the executable it already has). Prints the package's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/package}
exe=${SORVANEL_EXECUTABLE:-}
if [ -z "$exe" ]; then
  "$root/scripts/build.sh" default sorvanel >&2
  exe=$root/build/default/src/sorvanel
fi
[ -x "$exe" ] || { echo "package: no executable at $exe" >&2; exit 1; }

# The version the executable was built with, from its banner.
version=$("$exe" --version | sed -n 's/^Sorvanel v\([^ ]*\) running on .*/\1/p')
[ -n "$version" ] || { echo "package: cannot read the version of $exe" >&2; exit 1; }
arch=$(dpkg --print-architecture)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
tree=$stage/tree
doc=$tree/usr/share/doc/sorvanel
install -D -m 0755 "$exe" "$tree/usr/bin/sorvanel"
strip --strip-unneeded "$tree/usr/bin/sorvanel"
install -D -m 0644 "$root/packaging/debian/sorvanel.service" "$tree/lib/systemd/system/sorvanel.service"
install -D -m 0644 "$root/README.md" "$doc/README.md"

# The licences: the program's own (LICENSE at the repository root, when there is one) and
# whisper.cpp's with ggml, which are linked into the executable.
{
  echo "Upstream-Name: sorvanel"
  echo
  echo "Files: *"
  if [ -f "$root/LICENSE" ]; then
    echo "License: see below"
    echo
    sed 's/^$/./; s/^/ /' "$root/LICENSE"
  else
    echo "License: not stated; the source repository carries no licence file"
  fi
  echo
  echo "Files: whisper.cpp, ggml (linked into /usr/bin/sorvanel)"
  echo "License: MIT"
  sed 's/^$/./; s/^/ /' "$root/build/deps/whisper.cpp/LICENSE"
} >"$stage/copyright"
install -D -m 0644 "$stage/copyright" "$doc/copyright"

# Shared-library dependencies, as dpkg-shlibdeps finds them from the installed packages.
mkdir -p "$stage/debian"
printf 'Source: sorvanel\n\nPackage: sorvanel\nArchitecture: any\n' >"$stage/debian/control"
shlibs=$(cd "$stage" && dpkg-shlibdeps -O -e tree/usr/bin/sorvanel 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

mkdir -p "$tree/DEBIAN"
install -m 0755 "$root/packaging/debian/postinst" "$root/packaging/debian/prerm" \
  "$root/packaging/debian/postrm" "$tree/DEBIAN/"
cat >"$tree/DEBIAN/control" <<CONTROL
Package: sorvanel
Version: $version
Architecture: $arch
Maintainer: ${SORVANEL_MAINTAINER:-sorvanel developers <sorvanel@localhost>}
Installed-Size: $(du -sk --exclude=DEBIAN "$tree" | cut -f1)
Depends: $shlibs, adduser
Recommends: ca-certificates
Section: net
Priority: optional
Description: Telegram account assistant with local transcription and Fabric
 Signs in to Telegram as your own account (MTProto, not a bot) and adds two
 assistants to it: local speech transcription of videos with whisper.cpp, and
 the fabric AI tool. Runs as a service (sorvanel.service) in /var/lib/sorvanel.
CONTROL

mkdir -p "$out"
deb=$out/sorvanel_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$tree" "$deb" >/dev/null
echo "$deb"
