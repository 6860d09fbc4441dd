#!/usr/bin/env bash
# Runs a Windows test executable under Wine, quietly and without the
# first-start dialogs (no Mono or Gecko installer).
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="${WINEPREFIX:-${HOME:-/tmp}/.wine-ketra}"
if [ ! -d "$WINEPREFIX" ]; then
  wineboot -i >/dev/null 2>&1 || true
fi
exec wine "$@"
