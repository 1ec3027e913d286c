#!/usr/bin/env bash
# Makes a Debian 12 machine ready to build sorvanel: system packages, then the
# pinned npm sources (whisper.cpp, the TL schema) unpacked into build/deps.
# A second run only checks and returns.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/deps"

packages=(
  build-essential cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev
  libboost1.81-dev libboost-url1.81-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libpcre2-dev zlib1g-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev ffmpeg espeak-ng time
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-telethon minisign bsdutils
  dpkg-dev systemd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
# npm may come from a Node.js build that already ships it; only ask Debian when it is absent.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

mkdir -p "$deps"
while read -r package integrity inner dest; do
  case "$package" in ''|'#'*) continue ;; esac
  stamp="$deps/$dest.integrity"
  if [ -d "$deps/$dest" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$integrity" ]; then
    continue
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  echo "setup: fetching $package"
  (cd "$work" && npm pack --silent "$package" >/dev/null)
  tarball=$(ls "$work"/*.tgz)
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$integrity" ]; then
    echo "setup: integrity mismatch for $package" >&2
    echo "  expected $integrity" >&2
    echo "  got      $actual" >&2
    exit 1
  fi
  mkdir -p "$work/x"
  tar -xzf "$tarball" -C "$work/x"
  rm -rf "$deps/$dest" "$stamp"
  mkdir -p "$(dirname "$deps/$dest")"
  if [ "$inner" = "." ]; then
    mv "$work/x/package" "$deps/$dest"
  else
    mv "$work/x/package/$inner" "$deps/$dest"
  fi
  echo "$integrity" >"$stamp"
  rm -rf "$work"
  trap - EXIT
done <"$root/scripts/deps.lock"
