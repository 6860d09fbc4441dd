#!/usr/bin/env bash
# Times Ketra's LV2 plug-ins and Debian's plug-ins that do the same jobs
# with lv2bench, in one run, and prints a table in nanoseconds per sample.
#
#   bench/lv2/lv2bench.sh [-p PRESET] [-n FRAMES] [-b BLOCK] [-r RUNS]
#
# lv2bench runs each plug-in at 48 kHz with its controls at their defaults,
# one zeroed buffer on every audio and CV input and empty atom inputs; each
# plug-in is timed RUNS times over FRAMES samples in blocks of BLOCK, and
# the table gives the median and the fastest run. Ketra's bundle is read
# from build/PRESET/lv2 (default preset: default); a plug-in that lv2bench
# skips (a required feature it does not offer) or that is not installed is
# listed as such. This is a benchmark: it is not run by the tests.
set -euo pipefail
cd "$(dirname "$0")/../.."

preset=default
frames=4800000
block=256
runs=5
while getopts "p:n:b:r:h" option; do
  case $option in
    p) preset=$OPTARG ;;
    n) frames=$OPTARG ;;
    b) block=$OPTARG ;;
    r) runs=$OPTARG ;;
    *)
      sed -n '2,13s/^# \{0,1\}//p' "$0"
      [ "$option" = h ] && exit 0
      exit 2
      ;;
  esac
done
for value in "$frames" "$block" "$runs"; do
  if ! [[ $value =~ ^[1-9][0-9]*$ ]]; then
    echo "lv2bench.sh: -n, -b and -r take a positive whole number, not '$value'" >&2
    exit 2
  fi
done
if ! command -v lv2bench >/dev/null; then
  echo "lv2bench.sh: lv2bench is not installed (tools/setup.sh installs lilv-utils)" >&2
  exit 1
fi

bundle_dir="build/$preset/lv2"
if [ ! -d "$bundle_dir/ketra.lv2" ]; then
  echo "lv2bench.sh: $bundle_dir/ketra.lv2 has not been built; Ketra's rows will read 'not installed'" >&2
fi
export LV2_PATH="$PWD/$bundle_dir:${LV2_PATH:-$HOME/.lv2:/usr/local/lib/lv2:/usr/lib/lv2}"

# job|name|URI, Ketra's plug-in first in each job.
jobs=(
  "filter|Ketra Rennet|urn:ketra:rennet"
  "filter|Calf Filter|http://calf.sourceforge.net/plugins/Filter"
  "filter|swh lsFilter|http://plugin.org.uk/swh-plugins/lsFilter"
  "filter|mda RezFilter|http://drobilla.net/plugins/mda/RezFilter"
  "filter|fil4 (mono)|http://gareus.org/oss/lv2/fil4#mono"
  "crusher|Ketra Granor|urn:ketra:granor"
  "crusher|Calf Crusher|http://calf.sourceforge.net/plugins/Crusher"
  "crusher|swh decimator|http://plugin.org.uk/swh-plugins/decimator"
  "oscillator|Ketra Calder|urn:ketra:calder"
  "oscillator|blop sawtooth|http://drobilla.net/plugins/blop/sawtooth"
  "oscillator|LSP oscillator_mono|http://lsp-plug.in/plugins/lv2/oscillator_mono"
  "arpeggiator|Ketra Marrow|urn:ketra:marrow"
  "arpeggiator|qmidiarp arp|https://git.code.sf.net/p/qmidiarp/arp"
)

installed=$(lv2ls)

# Prints one run's seconds for URI, or nothing when lv2bench skipped it.
time_once() {
  lv2bench -f -n "$frames" -b "$block" "$1" 2>/dev/null |
    awk -v uri="$1" '$1 !~ /^#/ && $4 == uri { print $3 }'
}

printf '%-12s %-20s %12s %12s  %s\n' job plug-in "median ns" "best ns" URI
for entry in "${jobs[@]}"; do
  IFS='|' read -r job name uri <<<"$entry"
  if ! grep -qxF "$uri" <<<"$installed"; then
    printf '%-12s %-20s %12s %12s  %s\n' "$job" "$name" "not" "installed" "$uri"
    continue
  fi
  seconds=()
  for ((run = 0; run < runs; run++)); do
    value=$(time_once "$uri")
    [ -n "$value" ] || break
    seconds+=("$value")
  done
  if [ ${#seconds[@]} -ne "$runs" ]; then
    printf '%-12s %-20s %12s %12s  %s\n' "$job" "$name" "skipped" "by lv2bench" "$uri"
    continue
  fi
  printf '%s\n' "${seconds[@]}" | sort -g | awk -v frames="$frames" \
    -v job="$job" -v name="$name" -v uri="$uri" '
    { s[NR] = $1 }
    END {
      median = (NR % 2) ? s[(NR + 1) / 2] : (s[NR / 2] + s[NR / 2 + 1]) / 2
      printf "%-12s %-20s %12.2f %12.2f  %s\n", job, name,
        median * 1e9 / frames, s[1] * 1e9 / frames, uri
    }'
done
