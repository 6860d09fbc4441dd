#!/usr/bin/env bash
# The bundle checked with the LV2 tools Debian ships (ctest runs each step):
#
#   lv2_tools_test.sh validate BUNDLE...
#       lv2_validate (sord_validate against the LV2 schemas) finds 0 errors
#       in the bundles' descriptions;
#   lv2_tools_test.sh list LV2_DIR URI...
#       with LV2_PATH at LV2_DIR, lv2ls lists every URI and lv2info shows
#       each one's ports;
#   lv2_tools_test.sh render LV2_DIR PATCHBAY SAME_SAMPLES
#       lv2file renders through the crusher, the filter, the oscillator and
#       the demo patch, and each output equals `patchbay render` of a patch
#       with the same settings (the demo itself) to the bit, and a preset
#       renders as its values do;
#   lv2_tools_test.sh plain TTL_TOOL BUNDLE
#       each plug-in file of the bundle, in a bundle of its own without an
#       overlay, gets a plain description from ketra-lv2-ttl that
#       lv2_validate finds 0 errors in and lv2ls lists;
#   lv2_tools_test.sh export PATCHBAY PATCH
#       `patchbay lv2` exports the patch as a bundle that lv2_validate finds
#       0 errors in and lv2ls and lv2info show.
#
# A missing tool skips the step (exit 77) with the package that has it.
set -euo pipefail

need() {
  local tool=$1 package=$2
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (Debian package $package; tools/setup.sh installs it)"
    exit 77
  fi
}

fail() {
  echo "FAIL: $*"
  exit 1
}

validate() {
  need lv2_validate sordi
  need sord_validate sordi
  local bundle
  for bundle in "$@"; do
    [ -f "$bundle/manifest.ttl" ] || fail "$bundle has no manifest.ttl"
    local report
    report=$(cd "$bundle" && lv2_validate ./*.ttl 2>&1) || {
      echo "$report"
      fail "lv2_validate failed on $bundle"
    }
    local summary
    summary=$(grep -E '^Found [0-9]+ errors' <<<"$report" || true)
    echo "$bundle: $summary"
    [[ "$summary" == "Found 0 errors"* ]] || {
      grep -iE 'error' <<<"$report" | grep -v '^Found' | head -20
      fail "$bundle does not validate"
    }
  done
}

list() {
  need lv2ls lilv-utils
  need lv2info lilv-utils
  local dir=$1
  shift
  export LV2_PATH=$dir
  local listed
  listed=$(lv2ls)
  local uri
  for uri in "$@"; do
    grep -qxF "$uri" <<<"$listed" || fail "lv2ls does not list $uri (it lists: $(tr '\n' ' ' <<<"$listed"))"
    local info
    info=$(lv2info "$uri") || fail "lv2info $uri failed"
    grep -q 'Port 0:' <<<"$info" || fail "lv2info shows no ports of $uri"
    local ports
    ports=$(grep -c '^	Port [0-9]*:' <<<"$info")
    echo "$uri: listed, $ports ports"
  done
}

render() {
  need lv2file lv2file
  local dir=$1 patchbay=$2 same=$3
  export LV2_PATH=$dir
  export KETRA_PLUGIN_PATH=$dir/ketra.lv2
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # Half a second at 48 kHz: a saw with a sine in it, a float WAV.
  cat >"$work/source.toml" <<TOML
sample_rate = 48000
block_size = 256
seconds = 0.5
[modules.osc]
plugin = "Ketra Calder.sem"
Wave = "Saw"
Pitch = 4.3
[modules.wobble]
builtin = "lfo"
rate = 3
level = 0.4
[modules.mix]
builtin = "mixer"
gain1 = 0.5
[cables]
"osc.Output" = "mix.Input 1"
"wobble.Output" = "mix.Input 2"
[output]
wav = ["mix.Output"]
TOML
  "$patchbay" render "$work/source.toml" -o "$work/source.wav" --bits float >/dev/null ||
    fail "patchbay render of the source signal failed"
  # The oscillator's one audio input is Sync, which lv2file feeds from the
  # input file: silence, as the patch leaves it.
  cat >"$work/silence.toml" <<TOML
sample_rate = 48000
block_size = 256
seconds = 0.5
[modules.zero]
builtin = "constant"
value = 0
[output]
wav = ["zero.Output"]
TOML
  "$patchbay" render "$work/silence.toml" -o "$work/silence.wav" --bits float >/dev/null ||
    fail "patchbay render of silence failed"

  # case: URI, lv2file's settings, the patch module's plugin and settings.
  local cases=(
    "urn:ketra:granor|-p bits:6 -p downsample:3|Dorn-Granor.sep|Bits = 6
Downsample = 3"
    "urn:ketra:rennet|-p cutoff:8000 -p resonance:0.7 -p type:2|Ketra Rennet.sem|Pitch = 5
Resonance = 7
Type = \"High Pass\""
    "urn:ketra:calder|-p frequency:880 -p wave:2|Ketra Calder.sem|Pitch = 6
Wave = \"Saw\""
  )
  local entry
  for entry in "${cases[@]}"; do
    local uri settings plugin pins
    IFS='|' read -r uri settings plugin pins <<<"$entry"
    # The rest of the last field (the settings on lines of their own).
    pins=$(awk -v RS='\0' -F'|' '{print $4}' <<<"$entry")
    local name=${uri##*:}
    local cable='"source.Left" = "module.Signal"'
    local input=$work/source.wav
    if [ "$plugin" = "Ketra Calder.sem" ]; then
      cable=''
      input=$work/silence.wav
    fi
    cat >"$work/$name.toml" <<TOML
sample_rate = 48000
block_size = 256
seconds = 0.5
[modules.source]
builtin = "wav-file"
file = "$work/source.wav"
[modules.module]
plugin = "$plugin"
$pins
[cables]
$cable
[output]
wav = ["module.Output"]
TOML
    "$patchbay" render "$work/$name.toml" -o "$work/$name-patchbay.wav" --bits float >/dev/null ||
      fail "patchbay render of $name failed"
    # shellcheck disable=SC2086
    lv2file -b 256 -i "$input" -o "$work/$name-lv2file.wav" $settings "$uri" \
      >"$work/$name-lv2file.log" 2>&1 || {
      cat "$work/$name-lv2file.log"
      fail "lv2file through $uri failed"
    }
    local verdict
    verdict=$("$same" "$work/$name-patchbay.wav" "$work/$name-lv2file.wav") ||
      fail "$uri: lv2file and patchbay render differ: $verdict"
    echo "$uri: $verdict"
  done
  # A preset of presets.ttl sets what its values say.
  lv2file -b 256 -i "$work/source.wav" -o "$work/preset.wav" -P "6 bits, held for 2" \
    urn:ketra:granor >"$work/preset.log" 2>&1 || {
    cat "$work/preset.log"
    fail "lv2file with a preset of urn:ketra:granor failed"
  }
  lv2file -b 256 -i "$work/source.wav" -o "$work/settings.wav" -p bits:6 -p downsample:2 \
    urn:ketra:granor >"$work/settings.log" 2>&1 || fail "lv2file through urn:ketra:granor failed"
  "$same" "$work/preset.wav" "$work/settings.wav" >/dev/null ||
    fail "the preset \"6 bits, held for 2\" renders otherwise than bits 6, downsample 2"
  echo "urn:ketra:granor: the preset \"6 bits, held for 2\" is bits 6, downsample 2"
  # The demo patch as a generator: what patchbay renders of it.
  "$patchbay" render "$dir/ketra.lv2/demo.toml" --sample-rate 48000 --seconds 0.5 \
    -o "$work/demo-patchbay.wav" --bits float >/dev/null || fail "patchbay render of the demo failed"
  lv2file -b 256 -i "$work/silence.wav" -o "$work/demo-lv2file.wav" urn:ketra:patch:demo \
    >"$work/demo-lv2file.log" 2>&1 || {
    cat "$work/demo-lv2file.log"
    fail "lv2file through urn:ketra:patch:demo failed"
  }
  local verdict
  verdict=$("$same" "$work/demo-patchbay.wav" "$work/demo-lv2file.wav") ||
    fail "urn:ketra:patch:demo: lv2file and patchbay render differ: $verdict"
  echo "urn:ketra:patch:demo: $verdict"
}

export_patch() {
  local patchbay=$1 patch=$2
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  local status=0
  "$patchbay" lv2 "$work/missing.toml" --uri urn:ketra:test:none -o "$work/none.lv2" \
    >/dev/null 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "patchbay lv2 of a missing patch exited $status, not 2"
  "$patchbay" lv2 "$patch" --uri urn:ketra:test:exported -o "$work/lv2/exported.lv2" ||
    fail "patchbay lv2 $patch failed"
  validate "$work/lv2/exported.lv2"
  list "$work/lv2" urn:ketra:test:exported
}

plain() {
  local tool=$1 bundle=$2
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  local file k=0
  local uris=()
  for file in "$bundle"/*.sem "$bundle"/*.sep; do
    k=$((k + 1))
    local dir="$work/lv2/plain$k.lv2"
    mkdir -p "$dir"
    cp "$file" "$bundle/ketra_lv2.so" "$dir/"
    printf '[[plugin]]\nuri = "urn:ketra:test:plain%d"\nfile = "%s"\n' "$k" \
      "$(basename "$file")" >"$dir/plugins.toml"
    "$tool" "$dir" || fail "ketra-lv2-ttl $dir failed"
    "$tool" --plugin "$file" --uri "urn:ketra:test:plain$k" | cmp -s - "$dir/plain$k.ttl" ||
      fail "ketra-lv2-ttl --plugin prints another description of $file than the bundle's"
    validate "$dir"
    uris+=("urn:ketra:test:plain$k")
  done
  list "$work/lv2" "${uris[@]}"
}

command=$1
shift
case "$command" in
  validate) validate "$@" ;;
  list) list "$@" ;;
  render) render "$@" ;;
  export) export_patch "$@" ;;
  plain) plain "$@" ;;
  *) fail "unknown step $command" ;;
esac
