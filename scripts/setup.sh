#!/usr/bin/env bash
# Makes a Debian 12 machine ready for sorvanel:
#   scripts/setup.sh [build|test|all]        (default: all)
# "build" installs what building the program and its tests needs and fetches the pinned npm
# sources (whisper.cpp, the TL schema) into build/deps; "test" installs what only running the
# tests needs, so that scripts/test.sh can do it while the build runs; "all" does both. The
# npm fetches run while apt works when npm is already there. Each step's wall time is
# printed. A second run only checks and returns.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/deps"
part=${1:-all}

build_packages=(
  build-essential cmake ninja-build ccache lld pkg-config git clang libclang-rt-14-dev
  libboost1.81-dev libboost-url1.81-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libpcre2-dev zlib1g-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev python3
)
test_packages=(
  # media for the whisper tests and benchmarks, Telethon, minisign, the e2e tests' terminal
  ffmpeg espeak-ng time python3-telethon minisign bsdutils
  # the package test: building and checking the package, a throw-away system booted with
  # systemd-nspawn (its D-Bus for systemd-run --pty, its adduser for an older account), and
  # a small Go program standing in for Fabric there
  dpkg-dev lintian systemd systemd-container dbus adduser gron
  # the proxy tests' SOCKS5 server
  dante-server
)
case "$part" in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${test_packages[@]}") ;;
  all) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [build|test|all]" >&2
    exit 2
    ;;
esac

started=$SECONDS
took() { echo "setup: $1 took $((SECONDS - $2)) s"; }

# The pinned npm sources, checked against scripts/deps.lock.
fetch_sources() {
  local start=$SECONDS fetched=()
  mkdir -p "$deps"
  while read -r package integrity inner dest; do
    case "$package" in '' | '#'*) continue ;; esac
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
    rm -rf "${deps:?}/$dest" "$stamp"
    mkdir -p "$(dirname "$deps/$dest")"
    if [ "$inner" = "." ]; then
      mv "$work/x/package" "$deps/$dest"
    else
      mv "$work/x/package/$inner" "$deps/$dest"
    fi
    echo "$integrity" >"$stamp"
    rm -rf "$work"
    trap - EXIT
    fetched+=("$package")
  done <"$root/scripts/deps.lock"
  if ((${#fetched[@]})); then took "npm (${#fetched[@]} sources)" "$start"; fi
}

missing=()
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
for p in "${packages[@]}"; do
  grep -qx "$p install ok installed" <<<"$installed" || missing+=("$p")
done
# npm may come from a Node.js build that already ships it; only ask Debian when it is absent.
fetch=
[ "$part" = test ] || fetch=yes
have_npm=yes
if [ -n "$fetch" ] && ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
  have_npm=
fi

sources_pid=
if [ -n "$fetch" ] && [ -n "$have_npm" ]; then
  fetch_sources &
  sources_pid=$!
  # A failing apt step ends the set-up; the fetches end with it.
  trap '[ -z "$sources_pid" ] || kill "$sources_pid" 2>/dev/null || true' EXIT
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  apt_get=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -qq
    --no-install-recommends
    # A fresh machine's packages need no fsync per file: a crash means installing again.
    -o Dpkg::Options::=--force-unsafe-io)
  start=$SECONDS
  "${apt_get[@]}" update
  took "apt-get update" "$start"
  start=$SECONDS
  "${apt_get[@]}" --download-only install "${missing[@]}" >/dev/null
  took "apt download" "$start"
  start=$SECONDS
  "${apt_get[@]}" install "${missing[@]}" >/dev/null
  took "apt install" "$start"
fi

if [ -n "$sources_pid" ]; then
  wait "$sources_pid"
  sources_pid=
elif [ -n "$fetch" ]; then
  fetch_sources
fi
if ((${#missing[@]})); then took "set-up ($part)" "$started"; fi
