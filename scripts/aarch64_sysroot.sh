#!/usr/bin/env bash
# Builds the arm64 tree under which the aarch64 build compiles and the emulator runs:
# Debian's arm64 packages of CPython 3.11 (interpreter, standard library, headers) with
# the libraries they load, the C and C++ runtimes, liburing's static library and headers,
# and the JSON reader's headers, each unpacked with dpkg -x into AARCH64_SYSROOT. The
# packages are Debian's own builds of the release this machine runs, so the interpreter
# under the emulator is what an arm64 Debian machine runs.
#
# Safe to re-run: a tree already built from the same list of packages is left as it is.
# Needs Debian's arm64 architecture enabled (it enables it, and refreshes the package
# lists once when it does).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

# Architecture-specific packages, downloaded as :arm64. libc6 brings the dynamic loader
# (/lib/ld-linux-aarch64.so.1) that every aarch64 program here names.
arm64_packages=(
  libc6 libgcc-s1 libstdc++6
  python3.11-minimal libpython3.11-minimal libpython3.11-stdlib libpython3.11 libpython3.11-dev
  zlib1g libexpat1 libffi8 libssl3 libbz2-1.0 liblzma5 libsqlite3-0 libncursesw6 libtinfo6
  libuuid1 libcrypt1 libreadline8
  liburing2 liburing-dev
)
# Packages of every architecture: the JSON reader's headers and CMake package, found in
# the tree by a build that searches nothing of the host's.
all_packages=(nlohmann-json3-dev)

sysroot="$AARCH64_SYSROOT"
debs="$AARCH64_CACHE/debs"
stamp="$sysroot/.tarnwell-sysroot"
wanted="$(printf '%s:arm64\n' "${arm64_packages[@]}"; printf '%s\n' "${all_packages[@]}")"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  exit 0
fi

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "aarch64 sysroot: enabling Debian's arm64 architecture" >&2
  $SUDO dpkg --add-architecture arm64
  $SUDO apt-get update -qq
fi

rm -rf "$sysroot" "$debs"
mkdir -p "$sysroot" "$debs"
echo "aarch64 sysroot: downloading $(echo "$wanted" | wc -l) packages into $debs" >&2
# apt-get download saves into the current folder; as root it would drop privileges to a
# user that may not write there. Lists older than the archive name versions it no longer
# holds: refreshed once, then tried again.
download() {
  (cd "$debs" && apt-get download -q -o APT::Sandbox::User=root \
    $(printf '%s:arm64 ' "${arm64_packages[@]}") "${all_packages[@]}" >/dev/null)
}
if ! download; then
  $SUDO apt-get update -qq
  download
fi

for deb in "$debs"/*.deb; do
  dpkg -x "$deb" "$sysroot"
done

# Debian's packages of this release still ship their files under /lib as well as /usr/lib,
# where the installed system has one merged folder: merge them here too, so that the
# loader's search path (both folders) finds every library of either.
if [ -d "$sysroot/lib" ] && [ ! -L "$sysroot/lib" ]; then
  cp -a "$sysroot/lib/." "$sysroot/usr/lib/"
  rm -rf "$sysroot/lib"
  ln -s usr/lib "$sysroot/lib"
fi

# The interpreter started through the emulator, under a name that the interpreter takes for
# its own (sys.executable): children it starts with sys.executable run under the emulator
# too, without a binfmt_misc entry. It lies beside the real one, so the interpreter finds
# its standard library from it.
cat >"$sysroot/usr/bin/python3.11-emulated" <<WRAPPER
#!/bin/sh
# The arm64 python3.11 of this folder under qemu, with this folder as its root.
here="\$(cd "\$(dirname "\$0")" && pwd)"
exec qemu-aarch64-static -L "\$here/../.." -0 "\$0" "\$here/python3.11" "\$@"
WRAPPER
chmod +x "$sysroot/usr/bin/python3.11-emulated"

echo "$wanted" >"$stamp"
echo "aarch64 sysroot: ready in $sysroot" >&2
