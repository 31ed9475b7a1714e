#!/bin/sh
# Runs a Windows program of the build under wine. Each build tree gets a wine
# prefix of its own (beside the program, or $QM_WINEPREFIX), created on first
# use, with a persistent wine server so that each run starts quickly.
set -e
program=$1
if [ -z "$program" ]; then
  echo "usage: run-wine.sh PROGRAM [ARGS...]" >&2
  exit 2
fi
dir=$(cd "$(dirname "$program")" && pwd)
: "${WINEPREFIX:=${QM_WINEPREFIX:-$dir/wineprefix}}"
: "${WINEDEBUG:=-all}"
# No desktop integration, menus or mono/gecko prompts in a test prefix.
: "${WINEDLLOVERRIDES:=mscoree,mshtml,winemenubuilder.exe=d}"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
# Hosts of the library run with the Chinese ANSI code page (936); wine takes
# it from the locale.
: "${QM_WINE_LANG:=zh_CN.GB2312}"
if locale -a 2>/dev/null | grep -qix "$QM_WINE_LANG"; then
  LANG=$QM_WINE_LANG
  LC_ALL=$QM_WINE_LANG
  export LANG LC_ALL
else
  echo "run-wine.sh: locale $QM_WINE_LANG missing (scripts/setup makes it); code page stays 1252" >&2
fi

# wine starts its system processes (services.exe and the ones it starts) on
# the first run of a server, and they inherit that run's standard output:
# a caller waiting for the end of the output would wait for them. Start
# them here with no output of ours, once per prefix.
services_running() {
  for pid in $(pgrep -f 'system32.services\.exe' 2>/dev/null); do
    # A process may end between pgrep and the read: the shell's complaint
    # about the vanished file must not reach the program's error output.
    if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
      return 0
    fi
  done
  return 1
}

# The check is made under the lock: services.exe appears while another run
# is still booting the prefix, and a program started then would start
# system processes of its own that hold its output open. The processes
# started here must not inherit the lock (9>&-), or it would be held for as
# long as they run.
mkdir -p "$WINEPREFIX"
(
  flock 9
  if ! services_running; then
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wineboot -i </dev/null >/dev/null 2>&1 9>&- || true
      wineserver -w 9>&-
    fi
    wineserver -p </dev/null >/dev/null 2>&1 9>&- || true
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX.lock"
exec wine "$@"
