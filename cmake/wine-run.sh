#!/usr/bin/env bash
# Runs a Windows program under 32-bit Wine and returns its exit code.
# The Wine prefix is private to the build tree (QUORV_WINEPREFIX, or
# <dir of this script>/../build/wineprefix) and is created on first use
# without dialogs; creation is serialised so parallel tests can share it.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
prefix=${QUORV_WINEPREFIX:-$here/../build/wineprefix}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
export WINEPREFIX=$prefix
export WINEDEBUG=-all
export WINEARCH=win32
# No Mono or Gecko installers, no crash dialog, no display needed.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$prefix/.quorv-ready" ]; then
    (
        flock 9
        if [ ! -f "$prefix/.quorv-ready" ]; then
            wineboot -i >/dev/null 2>&1 || true
            wineserver -w >/dev/null 2>&1 || true
            # Crashes end the program with an error code instead of a debugger.
            wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
            wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1 || true
            wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d false /f >/dev/null 2>&1 || true
            touch "$prefix/.quorv-ready"
        fi
    ) 9>"$prefix.lock"
fi

exec wine "$@"
