#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Kivo Synth needs.
# Installs only what is missing; runs apt-get directly as root, through sudo otherwise.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  juce-modules-source        # JUCE 7.0.5 modules and CMake support; pulls in the dev packages JUCE uses
  libgtest-dev libbenchmark-dev libcli11-dev
  clang libclang-rt-14-dev   # the state fuzzer (libFuzzer) and sanitizer builds
  fonts-dejavu-core          # the default sans-serif face the editor renders with
  liblilv-dev lv2-dev mda-lv2   # the offline LV2 host of the performance comparison, and mda JX10 as its peer
  sordi                      # sord_validate, behind lv2-dev's lv2_validate (the LV2 bundle test)
  xvfb xauth                 # a virtual X display for the hosted LV2 editor test (xvfb-run)
  libjack-jackd2-dev         # JACK headers for the Standalone's JACK audio (libjack itself is opened at run time)
  jackd2 xdotool             # the Standalone test: a JACK server on the dummy driver, clicks on the editor's keyboard
  dpkg-dev                   # dpkg-shlibdeps: the Debian package's dependencies, computed from its binaries
)
# `setup-debian.sh --package-check` adds what scripts/check-package.sh needs on top.
if [[ "${1:-}" == --package-check ]]; then
  packages+=(lintian debootstrap)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "setup: all packages present"
  exit 0
fi

if [[ $(id -u) -eq 0 ]]; then
  sudo_cmd=()
elif command -v sudo >/dev/null 2>&1; then
  sudo_cmd=(sudo)
else
  echo "setup: missing packages (${missing[*]}) and neither root nor sudo available" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to allow realtime scheduling; answer it beforehand (no: nothing here needs it).
echo "jackd2 jackd/tweak_rt_limits boolean false" | "${sudo_cmd[@]}" debconf-set-selections
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
