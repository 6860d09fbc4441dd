#!/usr/bin/env bash
# clang-tidy (.clang-tidy at the root: identifier names in the project's
# style, a limit on function size) over every source file of the default
# build that belongs to the project: the compile commands of
# build/default/compile_commands.json, less the sources outside the
# checkout (GoogleTest built from source) and the fuzz corpora. Any finding
# fails the check; each is printed as FILE:LINE:COLUMN with its check name.
#
#   bash tools/checks.d/tidy.sh                 # every file, in parallel
#   bash tools/checks.d/tidy.sh frame/src       # files under these paths
#
# TIDY_JOBS sets the parallel runs (default: the processor count);
# TIDY_SECONDS the time budget (default 900 s, ample for 2 cores).
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

for tool in clang-tidy run-clang-tidy python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "tidy: FAIL: $tool is not installed (tools/setup.sh installs it)"
    exit 1
  fi
done

database=build/default/compile_commands.json
if [ ! -f "$database" ]; then
  cmake --preset default -Wno-dev >/dev/null || {
    echo "tidy: FAIL: the default preset does not configure"
    exit 1
  }
fi

# The project's own entries, with the options clang does not know removed
# (-fno-ipa-icf is GCC's alone).
work=build/tidy
mkdir -p "$work"
python3 - "$database" "$root" "$work/compile_commands.json" "$@" <<'PY'
import json, os, sys
database, root, out, *only = sys.argv[1:]
entries = json.load(open(database))
kept = []
seen = set()
for entry in entries:
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    relative = os.path.relpath(path, root)
    if relative.startswith("..") or relative.startswith("build/"):
        continue
    if "/corpus/" in relative or "/regressions/" in relative:
        continue
    if only and not any(relative.startswith(p.rstrip("/")) for p in only):
        continue
    # A source compiled into several targets is checked once.
    if path in seen:
        continue
    seen.add(path)
    entry["file"] = path
    entry["command"] = entry["command"].replace(" -fno-ipa-icf", "")
    kept.append(entry)
json.dump(kept, open(out, "w"), indent=1)
print(f"tidy: {len(kept)} files")
PY

jobs=${TIDY_JOBS:-$(nproc 2>/dev/null || echo 2)}
log="$work/tidy.log"
timeout "${TIDY_SECONDS:-900}" run-clang-tidy -quiet -j "$jobs" -p "$work" \
  >"$log" 2>&1
status=$?
# A finding is a diagnostic of a configured check, or a file that does not
# compile for clang. Clang's own warnings are left to the compilers' warning
# options, which the builds already treat as errors.
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" |
  grep -E '^/.*: (warning|error): .*\[(readability-[a-z-]+|clang-diagnostic-error)' |
  sort -u)
if [ "$status" -eq 124 ]; then
  echo "tidy: FAIL: over the time budget of ${TIDY_SECONDS:-900} s"
  exit 1
fi
if [ -n "$findings" ]; then
  echo "$findings" | sed "s#^$root/##"
  echo "tidy: FAIL: $(echo -n "$findings" | grep -c .) findings (full log in $log)"
  exit 1
fi
echo "tidy: PASS"
