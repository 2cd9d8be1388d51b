#!/usr/bin/env bash
# Builds the Debian package and checks it as a user would meet it (by hand; not part of CI):
#   1. lintian on the .deb (fails on errors and warnings, lists notes);
#   2. a bare root of the release it was built on (Debian 12 or 13; debootstrap --variant=minbase)
#      in a temporary chroot, where
#      `apt-get install ./kivo-synth_<version>_<arch>.deb` must pull in everything it needs, after
#      which `kivo render` writes a WAV file (also from a factory sound's state file), `lv2info`
#      finds the LV2 plug-in and its presets, the libraries the framework opens at run time are
#      present, the VST3 bundle is in place and the Standalone app starts (under Xvfb);
#   3. `apt-get remove --purge kivo-synth` must leave none of its files or folders behind, and
#      with what it pulled in purged as well, the file system must be the bare one again.
#
#   scripts/check-package.sh [BUILD_DIR [RELEASE]]   (default build and this system's release, e.g.
#                                                    trixie or bookworm; needs root or sudo, and network)
#
# MIRROR=<url> picks the Debian mirror (default: the first one in /etc/apt/sources.list*, else
# http://deb.debian.org/debian). KEEP_CHROOT=1 keeps the chroot for a look around.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
release=${2:-$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")}
uri=https://kivosynth.dev/plugins/kivo-synth

if [[ $(id -u) -ne 0 ]]; then
  exec sudo --preserve-env=MIRROR,KEEP_CHROOT "$0" "$@"
fi

scripts/setup-debian.sh --package-check
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target package

deb="$build/$(sed -n 's/^set(CPACK_DEBIAN_FILE_NAME "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
[[ -f "$deb" ]] || { echo "check-package: $deb was not built" >&2; exit 1; }

echo
echo "== Package: $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
echo
dpkg-deb --contents "$deb"

echo
echo "== lintian"
lintian --info --display-info --fail-on error,warning "$deb" && echo "lintian: no errors or warnings"

# ---- A bare root of the release ------------------------------------------------------------------
if [[ -z "${MIRROR:-}" ]]; then
  MIRROR=$( { grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list | awk '{print $2}';
              grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}'; } |
            grep -v -e security -e '^$' | head -1 || true)
  MIRROR=${MIRROR:-http://deb.debian.org/debian}
fi

root=$(mktemp -d "/tmp/kivo-bare-$release.XXXXXX")
lists=$(mktemp -d)   # file lists of the chroot, kept outside it
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  rm -rf "$lists"
  if [[ "${KEEP_CHROOT:-0}" == 1 ]]; then
    echo "check-package: chroot kept in $root"
  else
    rm -rf --one-file-system "$root"
  fi
}
trap cleanup EXIT

echo
echo "== debootstrap $release ($MIRROR) into $root"
debootstrap --variant=minbase "$release" "$root" "$MIRROR" >"$lists/debootstrap.log" 2>&1 ||
  { tail -20 "$lists/debootstrap.log"; exit 1; }
mount -t proc proc "$root/proc"

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
                               DEBIAN_FRONTEND=noninteractive "$@"; }
apt_get() { in_root apt-get -o Dpkg::Use-Pty=0 "$@"; }   # no pseudo-terminal in the chroot

# Everything on the file system but the package manager's own records, caches and logs.
list_files() {
  in_root find / -xdev \( -path /proc -o -path /tmp -o -path /var/cache -o -path /var/lib/apt \
                          -o -path /var/lib/dpkg -o -path /var/log \) -prune -o -print | sort
}
list_files >"$lists/before"

cp "$deb" "$root/tmp/"
apt_get update -qq
echo
echo "== apt-get install ./$(basename "$deb") (without recommended packages)"
apt_get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" | tail -3
in_root dpkg -L kivo-synth >"$lists/owned"

echo
echo "== kivo in the bare system"
in_root kivo --version || echo "(kivo --version: not available in this build)"
in_root kivo render -o /tmp/x.wav
test -s "$root/tmp/x.wav"
echo "wrote /tmp/x.wav: $(stat -c %s "$root/tmp/x.wav") bytes"
# A factory sound's state file, as the Standalone app loads it.
in_root kivo render --state "/usr/share/kivo-synth/presets/Pad/Warm Pad.kivostate" -o /tmp/pad.wav
test -s "$root/tmp/pad.wav"
echo "rendered the state file of Warm Pad: $(stat -c %s "$root/tmp/pad.wav") bytes"

echo
echo "== libraries: linked (ldd) and opened at run time (ldconfig)"
for binary in /usr/bin/kivo /usr/bin/kivo-synth "/usr/lib/lv2/Kivo Synth.lv2/libKivo Synth.so" \
              "/usr/lib/vst3/Kivo Synth.vst3/Contents/x86_64-linux/Kivo Synth.so"; do
  if in_root ldd "$binary" | grep 'not found'; then echo "unresolved libraries in $binary" >&2; exit 1; fi
done
for lib in libX11.so.6 libXext.so.6 libXcursor.so.1 libXinerama.so.1 libXrender.so.1 libXrandr.so.2; do
  in_root ldconfig -p | grep -q "$lib " || { echo "$lib missing" >&2; exit 1; }
done
test -f "$root/etc/fonts/fonts.conf" && ls "$root/usr/share/fonts/truetype/dejavu/" | head -1
echo "all present"

echo
echo "== lv2info $uri"
apt_get install -y -q --no-install-recommends lilv-utils | tail -1
info=$(in_root lv2info "$uri")
printf '%s\n' "$info" | sed -n 1,12p
# The factory sounds: one line each under "Presets:", besides the wrapper's own "Default".
presets=$(printf '%s\n' "$info" | sed -n '/Presets:/,$p' | grep -c 'Warm Pad\|Acid Bass\|Wind Chimes' || true)
[[ "$presets" -eq 3 ]] || { echo "check-package: lv2info does not list the factory presets" >&2; exit 1; }
echo "presets listed: $(printf '%s\n' "$info" | sed -n '/Presets:/,$p' | grep -cP '^\t {9}\S')"

echo
echo "== the Standalone app starts (kivo-synth under Xvfb for 5 s, its settings in a folder under /tmp)"
apt_get install -y -q --no-install-recommends xvfb xauth | tail -1
status=0
chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/standalone-home LANG=C.UTF-8 \
    xvfb-run -a timeout 5 kivo-synth >"$lists/standalone.log" 2>&1 || status=$?
# timeout's 124: the app was still running when it was stopped.
[[ $status -eq 124 ]] || { cat "$lists/standalone.log"; echo "check-package: kivo-synth ended with status $status" >&2; exit 1; }
echo "kivo-synth ran until stopped"

echo
echo "== apt-get remove --purge kivo-synth"
apt_get remove -y -q --purge kivo-synth | tail -2
left=0
while IFS= read -r path; do
  [[ "$path" == /. ]] && continue
  # Folders shared with other packages (/usr/share/man/man1, ...) rightly stay.
  if [[ -e "$root$path" ]] && ! { [[ -d "$root$path" ]] && in_root dpkg -S "$path" >/dev/null 2>&1; }; then
    echo "left behind: $path"
    left=1
  fi
done <"$lists/owned"
if in_root find / -xdev -path /proc -prune -o -path /tmp -prune -o -iname '*kivo*' -print | grep .; then
  left=1
fi

# With lilv-utils, Xvfb and every package pulled in automatically purged too, the system must be the
# bare one again.
apt_get remove -y -q --purge lilv-utils xvfb xauth | tail -1
apt_get autoremove -y -q --purge | tail -1
list_files >"$lists/after"
extra=$(comm -13 "$lists/before" "$lists/after")
if [[ -n "$extra" ]]; then
  echo "new since the bare system (after purging kivo-synth, lilv-utils, xvfb and what they pulled in):"
  echo "$extra"
  left=1
fi
[[ $left == 0 ]] || { echo "check-package: kivo-synth left files behind" >&2; exit 1; }
echo "nothing of kivo-synth is left"
echo
echo "check-package: all checks passed for $deb"
