#!/usr/bin/env bash
# Installs every Debian package the project needs to build all presets, run
# the tests (native, 32-bit Linux and 32-bit Windows under Wine), the tools,
# the benchmarks and the fuzzers. Safe to run again: it installs only what is
# missing.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

packages=(
  build-essential cmake ninja-build git pkg-config
  g++-multilib
  g++-mingw-w64-i686-posix
  wine wine32:i386
  googletest libgtest-dev libgmock-dev libbenchmark-dev libbenchmark-dev:i386
  libsndfile1-dev libsoxr-dev libtomlplusplus-dev libcli11-dev libfftw3-dev
  libplplot-dev plplot-driver-cairo libpng-dev
  libfontconfig-dev fonts-dejavu-core fonts-wqy-microhei
  clang libclang-rt-14-dev llvm
  clang-format clang-tidy valgrind binutils binutils-mingw-w64-i686
  graphviz hyperfine
  jackd2 libjack-jackd2-dev pipewire pipewire-jack
  jalv ardour lilv-utils lv2-dev sordi lv2file
  calf-plugins swh-lv2 blop-lv2 lsp-plugins-lv2 x42-plugins qmidiarp mda-lv2
)

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ] || [ "${need_update:-0}" = 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The MinGW cross compiler must use the POSIX thread model (GoogleTest needs
# std::mutex); make that the default alternative.
if command -v update-alternatives >/dev/null; then
  for tool in i686-w64-mingw32-g++ i686-w64-mingw32-gcc; do
    if [ -x "/usr/bin/${tool}-posix" ]; then
      $SUDO update-alternatives --set "$tool" "/usr/bin/${tool}-posix" >/dev/null 2>&1 || true
    fi
  done
fi
echo "setup: all packages present"
