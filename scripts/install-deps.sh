#!/usr/bin/env bash
# Installs every Debian package that Lumox needs to build, test, run and benchmark.
# This is the one place where packages are named. Idempotent: packages already present are skipped.
#
#   bash scripts/install-deps.sh [--bench]
#
# --bench adds what only the benchmarks run (headless Chromium for the terminal screen benchmark's
# anchor row); the build, the tests and CI need none of it.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git curl ca-certificates lld
  # daemon
  libboost1.81-dev libnghttp2-dev libcurl4-openssl-dev libsqlite3-dev sqlite3 libicu-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev
  # desktop
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libbrotli-dev brotli libsodium-dev libarchive-dev
  python3-fonttools python3-brotli
  # tests
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth webkit2gtk-driver libgl1-mesa-dri libegl-mesa0 fonts-dejavu-core
  dbus dbus-x11 gnome-keyring libsecret-tools procps minisign desktop-file-utils
  # real key presses through the X server in the window tests (XTest)
  xdotool
  # benchmarks
  wrk nghttp2-client nginx-light
  # fuzzing (scripts/fuzz.sh): clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # the layout and static-analysis checks of CI (scripts/check-format.sh, scripts/lint.sh)
  clang-format clang-tidy
)
bench_only=(
  # the terminal widget in headless Chromium, driven through chromedriver
  chromium chromium-driver
)
for arg in "$@"; do
  case "$arg" in
    --bench) packages+=("${bench_only[@]}") ;;
    *) echo "usage: $0 [--bench]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
