#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's own
# packages only. Safe to run again: it does nothing when all is present.
set -euo pipefail

packages=(cmake make gcc-mingw-w64-i686-win32 g++-mingw-w64-i686-win32
          binutils-mingw-w64-i686 wine wine32:i386
          gcc-mingw-w64-x86-64-win32 g++-mingw-w64-x86-64-win32
          binutils-mingw-w64-x86-64 wine64 doctest-dev
          pkg-config clang lld llvm
          autoconf automake autoconf-archive libtool
          spin gcc libc6-dev)

have_all() {
    local triplet
    for triplet in i686-w64-mingw32 x86_64-w64-mingw32; do
        command -v $triplet-g++-win32 >/dev/null 2>&1 || return 1
        command -v $triplet-gcc-win32 >/dev/null 2>&1 || return 1
        command -v $triplet-dlltool >/dev/null 2>&1 || return 1
    done
    command -v cmake >/dev/null 2>&1 || return 1
    command -v wine >/dev/null 2>&1 || return 1
    dpkg -s wine32:i386 >/dev/null 2>&1 || return 1
    # The 64-bit loader is not on PATH; cmake/wine-run.sh finds it.
    dpkg -s wine64 >/dev/null 2>&1 || return 1
    [ -f /usr/include/doctest/doctest.h ] || return 1
    # The install test: pkg-config, and an MSVC-style compiler and linker.
    command -v pkg-config >/dev/null 2>&1 || return 1
    command -v clang >/dev/null 2>&1 || return 1
    command -v lld-link >/dev/null 2>&1 || return 1
    command -v llvm-dlltool >/dev/null 2>&1 || return 1
    # The drop-in test: an autoconf thread probe, as real programs use it.
    command -v autoreconf >/dev/null 2>&1 || return 1
    command -v aclocal >/dev/null 2>&1 || return 1
    [ -f /usr/share/aclocal/ax_pthread.m4 ] || return 1
    command -v libtoolize >/dev/null 2>&1 || return 1
    command -v spin >/dev/null 2>&1 || return 1
    command -v cc >/dev/null 2>&1 || return 1
}

if have_all; then
    exit 0
fi

SUDO=
if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"
have_all
