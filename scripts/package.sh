#!/usr/bin/env bash
# Builds the Debian package sorvanel_<version>_<arch>.deb from the default preset:
#   scripts/package.sh [OUT_DIR]        (default OUT_DIR: build/package)
# SORVANEL_EXECUTABLE=/path/to/sorvanel packages that executable instead of building one (the
# package test does so with the executable it already has), with the audio converter that lies
# where the program looks for it, ../libexec/sorvanel/sorvanel-convert from its folder.
# Prints the package's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/package}
exe=${SORVANEL_EXECUTABLE:-}
if [ -z "$exe" ]; then
  "$root/scripts/build.sh" default sorvanel >&2
  exe=$root/build/default/src/sorvanel
fi
[ -x "$exe" ] || { echo "package: no executable at $exe" >&2; exit 1; }
converter=$(dirname "$exe")/../libexec/sorvanel/sorvanel-convert
[ -x "$converter" ] || { echo "package: no audio converter at $converter" >&2; exit 1; }

# The version the executable was built with, from its banner.
version=$("$exe" --version | sed -n 's/^Sorvanel v\([^ ]*\) running on .*/\1/p')
[ -n "$version" ] || { echo "package: cannot read the version of $exe" >&2; exit 1; }
arch=$(dpkg --print-architecture)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
tree=$stage/tree
doc=$tree/usr/share/doc/sorvanel
install -D -m 0755 "$exe" "$tree/usr/bin/sorvanel"
install -D -m 0755 "$converter" "$tree/usr/libexec/sorvanel/sorvanel-convert"
for file in usr/bin/sorvanel usr/libexec/sorvanel/sorvanel-convert; do
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$tree/$file"
done
for unit in sorvanel.service sorvanel@.service; do
  install -D -m 0644 "$root/packaging/debian/$unit" "$tree/lib/systemd/system/$unit"
done
install -D -m 0644 "$root/README.md" "$doc/README.md"
install -D -m 0644 "$root/packaging/sorvanel.env.example" "$doc/sorvanel.env.example"
gzip -9n <"$root/packaging/debian/sorvanel.1" >"$stage/sorvanel.1.gz"
install -D -m 0644 "$stage/sorvanel.1.gz" "$tree/usr/share/man/man1/sorvanel.1.gz"

# A native package's changelog is changelog.gz; its newest entry is this version.
changelog=$root/packaging/debian/changelog
changelog_version=$(dpkg-parsechangelog -l "$changelog" -S Version)
[ "$changelog_version" = "$version" ] || {
  echo "package: packaging/debian/changelog has no entry for $version (newest: $changelog_version)" >&2
  exit 1
}
gzip -9n <"$changelog" >"$stage/changelog.gz"
install -D -m 0644 "$stage/changelog.gz" "$doc/changelog.gz"

# The machine-readable copyright file: the program's own licence (LICENSE at the repository
# root, when there is one), then what is compiled into the executable from the pinned
# sources: whisper.cpp with ggml, and the TL schema of @mtcute/tl.
license_text() { sed 's/^[[:space:]]*$/./; s/^/ /' "$1"; }
copyright_holders() { sed -n 's/^Copyright \(([cC]) \)\{0,1\}//p' "$1" | head -1; }
{
  echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  echo "Upstream-Name: sorvanel"
  echo "Source: https://gitlab.com/vemk/sorvanel"
  echo
  echo "Files: *"
  echo "Copyright: sorvanel developers"
  if [ -f "$root/LICENSE" ]; then
    echo "License: sorvanel"
    license_text "$root/LICENSE"
  else
    echo "License: not-stated"
    echo " The source repository carries no licence file."
  fi
  for dep in whisper.cpp tl-schema; do
    file=$root/build/deps/$dep/LICENSE
    [ -f "$file" ] || { echo "package: no licence file at $file" >&2; exit 1; }
    echo
    echo "Files: build/deps/$dep/*"
    echo "Copyright: $(copyright_holders "$file")"
    echo "License: MIT"
    license_text "$file"
  done
} >"$stage/copyright"
install -D -m 0644 "$stage/copyright" "$doc/copyright"

# Shared-library dependencies, as dpkg-shlibdeps finds them from the installed packages.
mkdir -p "$stage/debian"
printf 'Source: sorvanel\n\nPackage: sorvanel\nArchitecture: any\n' >"$stage/debian/control"
shlibs=$(cd "$stage" && dpkg-shlibdeps -O -e tree/usr/bin/sorvanel \
  -e tree/usr/libexec/sorvanel/sorvanel-convert 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

mkdir -p "$tree/DEBIAN"
(cd "$tree" && find usr lib -type f -exec md5sum {} + | sort -k2) >"$tree/DEBIAN/md5sums"
install -m 0755 "$root/packaging/debian/postinst" "$root/packaging/debian/prerm" \
  "$root/packaging/debian/postrm" "$tree/DEBIAN/"
cat >"$tree/DEBIAN/control" <<CONTROL
Package: sorvanel
Version: $version
Architecture: $arch
Maintainer: ${SORVANEL_MAINTAINER:-$(dpkg-parsechangelog -l "$changelog" -S Maintainer)}
Installed-Size: $(du -sk --exclude=DEBIAN "$tree" | cut -f1)
Depends: $shlibs
Recommends: ca-certificates
Section: net
Priority: optional
Description: Telegram account assistant with local transcription and Fabric
 Signs in to Telegram as your own account (MTProto, not a bot) and adds two
 assistants to it: local speech transcription of videos with whisper.cpp, and
 the fabric AI tool. Runs as a service for one account (sorvanel.service) or
 for several (sorvanel@<label>.service), each account as a user of its own.
CONTROL

mkdir -p "$out"
deb=$out/sorvanel_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$tree" "$deb" >/dev/null
echo "$deb"
