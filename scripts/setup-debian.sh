#!/usr/bin/env bash
# Installs every Debian package that building, testing, packaging and benchmarking Kivo Synth
# needs, on Debian 12 (bookworm: JUCE 7.0.5) or Debian 13 (trixie: JUCE 8.0.6). Installs only what
# is missing; runs apt-get directly as root, through sudo otherwise.
set -euo pipefail

if [[ $(id -u) -eq 0 ]]; then
  sudo_cmd=()
elif command -v sudo >/dev/null 2>&1; then
  sudo_cmd=(sudo)
else
  sudo_cmd=(false)   # only an error if something is missing
fi

# Package lists are needed to resolve the names below; a fresh root has none.
apt_updated=0
apt_update() {
  if ((apt_updated == 0)); then
    "${sudo_cmd[@]}" apt-get update -qq
    apt_updated=1
  fi
}

# clang's sanitizer and libFuzzer runtime is versioned with clang itself (libclang-rt-14-dev on
# Debian 12, libclang-rt-19-dev on Debian 13): take the version of the clang that is installed, or
# of the one the release's `clang` package would install.
clang_major=""
if command -v clang >/dev/null 2>&1; then
  clang_major=$(clang -dumpversion | cut -d. -f1)
else
  apt_update
  clang_major=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n1)
fi
if [[ -z "$clang_major" ]]; then
  echo "setup: cannot tell which clang this release has (apt-cache depends clang)" >&2
  exit 1
fi

packages=(
  build-essential cmake ninja-build pkg-config ccache
  juce-modules-source        # JUCE modules and CMake support; pulls in the dev packages JUCE uses
  libgtest-dev libbenchmark-dev libcli11-dev
  clang "libclang-rt-${clang_major}-dev"   # the state fuzzer (libFuzzer) and sanitizer builds
  fonts-dejavu-core          # the default sans-serif face the editor renders with
  liblilv-dev lv2-dev mda-lv2   # the offline LV2 host of the performance comparison, and mda JX10 as its peer
  sordi                      # sord_validate, behind lv2-dev's lv2_validate (the LV2 bundle test)
  xvfb xauth                 # a virtual X display for the hosted LV2 editor test (xvfb-run)
  libjack-jackd2-dev         # JACK headers for the Standalone's JACK audio (libjack itself is opened at run time)
  jackd2 xdotool             # the Standalone test: a JACK server on the dummy driver, clicks on the editor's keyboard
  dpkg-dev file              # the Debian package: dpkg-shlibdeps for its dependencies, file for CPack's checks
  python3-dev pybind11-dev python3-numpy   # the kivo Python module, built for Debian's python3
  python3-pytest python3-dask python3-distributed   # its tests, and the datasets' Dask scale-out
)
# `setup-debian.sh --package-check` adds what scripts/check-package.sh and scripts/check-fresh.sh need on top.
if [[ "${1:-}" == --package-check ]]; then
  packages+=(lintian debootstrap mmdebstrap)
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

if [[ "${sudo_cmd[*]}" == false ]]; then
  echo "setup: missing packages (${missing[*]}) and neither root nor sudo available" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to allow realtime scheduling; answer it beforehand (no: nothing here needs it).
echo "jackd2 jackd/tweak_rt_limits boolean false" | "${sudo_cmd[@]}" debconf-set-selections
apt_update
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
