#!/usr/bin/env bash
# Makes a release: a release build whose updater asks the given feed and trusts the given key, the
# update archive that the program's updater installs, its minisign signature, the feed's JSON and a
# Debian package.
#
#   bash scripts/release.sh --key release.key --base-url https://updates.example.org [options]
#
#   --key FILE        minisign secret key that signs the archive (minisign -G makes one; keep it
#                     out of the repository). minisign asks for its password unless it has none.
#   --pubkey FILE     its public half (default: FILE with .pub in place of .key); built into the
#                     program as LUMOX_UPDATE_PUBKEY
#   --base-url URL    where the output folder will be served: the program asks
#                     URL/updates/{{target}}/{{arch}}/{{current_version}} and downloads from
#                     URL/download/<archive>
#   --endpoint URL    the feed the program asks instead of the one under --base-url
#   --version V       the release's version (default: LUMOX_VERSION of cmake/Settings.cmake, or of
#                     the build folder with --skip-build)
#   --notes TEXT      release notes shown in the update prompt
#   --build DIR       the build folder (default build/dist)
#   --skip-build      package the programs already built in DIR as they are (tests use it)
#   --out DIR         the output folder (default dist)
#   --no-deb          make no Debian package
#   --gzip-level N    the archive's compression, 1 (fastest) to 9 (smallest, the default)
#
# The output folder mirrors the update server:
#   updates/linux/<arch>/latest.json   the feed's answer; serve it for every
#                                      /updates/linux/<arch>/<version> (the program compares versions)
#   download/lumox-<v>-linux-<arch>.tar.gz and .tar.gz.minisig
#   lumox_<v>_<debian arch>.deb        both programs, the page's stream reader and the desktop entry
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

# Paths on the command line are taken from where the script is started; the defaults are in the
# repository.
key="" pubkey="" base_url="" endpoint="" version="" notes="" build=$repo/build/dist out=$repo/dist skip_build=0 deb=1 level=9
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key=$(realpath -m "$2"); shift 2 ;;
    --pubkey) pubkey=$(realpath -m "$2"); shift 2 ;;
    --base-url) base_url=${2%/}; shift 2 ;;
    --endpoint) endpoint=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --skip-build) skip_build=1; shift ;;
    --no-deb) deb=0; shift ;;
    --gzip-level) level=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "release.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
fail() { echo "release.sh: $*" >&2; exit 1; }
[ -n "$key" ] || fail "--key is needed: the minisign secret key that signs the archive"
[ -f "$key" ] || fail "no key file $key"
[ -n "$pubkey" ] || pubkey=${key%.key}.pub
[ -f "$pubkey" ] || fail "no public key file $pubkey (give it with --pubkey)"
[ -n "$base_url" ] || fail "--base-url is needed: where the output folder will be served"
[ -n "$endpoint" ] || endpoint="$base_url/updates/{{target}}/{{arch}}/{{current_version}}"
command -v minisign >/dev/null || fail "minisign is not installed (bash scripts/install-deps.sh)"
cd "$repo"

arch=$(uname -m)
if [ "$skip_build" = 0 ]; then
  # The front end is built inside the build folder, so that the one of the source tree (which
  # the test build embeds and checks) is left as it is.
  settings=(-DLUMOX_UPDATE_ENDPOINT="$endpoint" -DLUMOX_UPDATE_PUBKEY="$(base64 -w0 "$pubkey")")
  [ -n "$version" ] && settings+=(-DLUMOX_VERSION="$version")
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMOX_BUILD_TESTS=OFF -DLUMOX_TEST_SEAMS=OFF \
    -DLUMOX_SANITIZE=OFF -DCMAKE_INSTALL_PREFIX=/usr -DLUMOX_FRONTEND_DIST="$build/frontend-dist" "${settings[@]}"
  cmake --build "$build"
fi
[ -x "$build/bin/lumox-desktop" ] && [ -x "$build/bin/lumoxd" ] || fail "$build holds no built programs"
if [ -z "$version" ]; then
  version=$(sed -n 's/^LUMOX_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
  [ -n "$version" ] || fail "cannot read LUMOX_VERSION from $build/CMakeCache.txt"
fi

mkdir -p "$out"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# The archive is laid out as `cmake --install` lays the program out, which is what the updater
# replaces beside the running program.
cmake --install "$build" --prefix "$stage" --strip >/dev/null
module=$(cd "$stage" && ls lib/lumox-desktop/web-extensions/*.so 2>/dev/null || true)
[ -n "$module" ] || fail "the build has no page stream reader"
name="lumox-$version-linux-$arch.tar.gz"
mkdir -p "$out/download" "$out/updates/linux/$arch"
archive="$out/download/$name"
# Same inputs, same bytes: no owner names, times or ordering of this machine.
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime=@"${SOURCE_DATE_EPOCH:-0}" \
  -cf - bin/lumox-desktop bin/lumoxd "$module" | gzip -n "-$level" > "$archive"

rm -f "$archive.minisig"
minisign -S -s "$key" -m "$archive" -x "$archive.minisig" -t "lumox $version linux $arch"
minisign -V -q -p "$pubkey" -m "$archive" -x "$archive.minisig" >/dev/null ||
  fail "the signature does not verify with $pubkey"

python3 - "$version" "$base_url/download/$name" "$archive.minisig" "$notes" > "$out/updates/linux/$arch/latest.json" <<'EOF'
import base64, datetime, json, sys
version, url, signature, notes = sys.argv[1:]
feed = {
    "version": version,
    "url": url,
    "signature": base64.b64encode(open(signature, "rb").read()).decode(),
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
}
if notes:
    feed["notes"] = notes
print(json.dumps(feed, indent=2))
EOF

if [ "$deb" = 1 ]; then
  (cd "$build" && cpack -G DEB -B "$out" >/dev/null)
  rm -rf "$out/_CPack_Packages"
fi

echo "release $version for linux $arch in $out:"
(cd "$out" && find . -type f | sort | sed 's|^\./|  |')
