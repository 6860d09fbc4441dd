#!/usr/bin/env bash
# Runs a Windows test executable under Wine, quietly and without the
# first-start dialogs (no Mono or Gecko installer). The Wine prefix is made
# once, under a lock, so that parallel tests do not race to create it.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="${WINEPREFIX:-${HOME:-/tmp}/.wine-ketra}"
if [ ! -f "$WINEPREFIX/.ketra-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.ketra-ready" ]; then
      wineboot -i >/dev/null 2>&1 || true
      wineserver -w >/dev/null 2>&1 || true
      touch "$WINEPREFIX/.ketra-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
