#!/usr/bin/env bash
# Runs a Windows program under Wine and returns its exit code. The machine
# in the program's PE header picks the loader and the prefix: 32-bit
# programs run in a win32 prefix (QUORV_WINEPREFIX, or build/wineprefix),
# 64-bit ones in a win64 prefix (QUORV_WINEPREFIX64, or build/wineprefix64),
# both private to the build tree beside this script. QUORV_WINE_ARCH=win32
# or win64 overrides the choice (for a first argument that is no program).
# A prefix is created on first use without dialogs; creation is serialised
# so that parallel tests can share it.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# IMAGE_FILE_HEADER.Machine of a PE file: 14c (i386), 8664 (x86-64), or
# nothing when the file is not one.
pe_machine() {
    [ -f "$1" ] || return 0
    local at lo hi
    at=$(od -An -t u4 -j 60 -N 4 "$1" 2>/dev/null | tr -d ' ') || return 0
    [ -n "$at" ] || return 0
    read -r lo hi < <(od -An -t x1 -j $((at + 4)) -N 2 "$1" 2>/dev/null) || return 0
    echo "$hi$lo" | sed 's/^0*//'
}

# Debian's 64-bit loader is not on PATH: the wine64 package's file list
# names it. Other systems put it on PATH.
wine64_loader() {
    local found
    found=$(command -v wine64 2>/dev/null) && { echo "$found"; return 0; }
    found=$(dpkg -L wine64 2>/dev/null | grep -m1 '/wine64$') && [ -x "$found" ] &&
        { echo "$found"; return 0; }
    for found in /usr/lib*/wine/wine64 /usr/lib/*/wine/wine64; do
        [ -x "$found" ] && { echo "$found"; return 0; }
    done
    echo "wine-run.sh: no 64-bit Wine loader (install wine64: bash scripts/setup.sh)" >&2
    return 1
}

arch=${QUORV_WINE_ARCH:-}
if [ -z "$arch" ]; then
    case "$(pe_machine "${1:-}")" in
        8664) arch=win64 ;;
        *) arch=win32 ;;
    esac
fi
case "$arch" in
    win64)
        loader=$(wine64_loader) || exit 127
        prefix=${QUORV_WINEPREFIX64:-$here/../build/wineprefix64}
        ;;
    win32)
        loader=wine
        prefix=${QUORV_WINEPREFIX:-$here/../build/wineprefix}
        ;;
    *)
        echo "wine-run.sh: QUORV_WINE_ARCH must be win32 or win64, not $arch" >&2
        exit 2
        ;;
esac

mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
export WINEPREFIX=$prefix
export WINEARCH=$arch
export WINEDEBUG=-all
# No Mono or Gecko installers, no crash dialog, no display needed.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$prefix/.quorv-ready" ]; then
    (
        flock 9
        if [ ! -f "$prefix/.quorv-ready" ]; then
            "$loader" wineboot -i >/dev/null 2>&1 || true
            wineserver -w >/dev/null 2>&1 || true
            # Crashes end the program with an error code instead of a debugger.
            "$loader" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
            "$loader" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1 || true
            "$loader" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d false /f >/dev/null 2>&1 || true
            touch "$prefix/.quorv-ready"
        fi
    ) 9>"$prefix.lock"
fi

# The wineserver keeps the standard error of the program that starts it
# open until it exits, seconds after the prefix's last program: a test that
# happened to start it would hold its output open (and so seem to run on)
# as long as any other test in the prefix runs. Started here first, without
# our output, it holds nothing of any test; when one is running already
# this does nothing.
wineserver </dev/null >/dev/null 2>&1 || true

exec "$loader" "$@"
