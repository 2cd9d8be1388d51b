#!/usr/bin/env bash
# Runs the README's two set-up commands on a bare Debian release, as a newcomer would:
#   scripts/check-fresh.sh [bookworm|trixie] [KEEP_DIR]
# Makes a minimal root with mmdebstrap (apt, git and ca-certificates only), clones this repository's
# committed HEAD into it, runs scripts/build-and-demo.sh and then scripts/build-and-test.sh there
# (under a virtual display for the tests, as CI does) and prints the time each took. By hand, as
# root, with the network (Debian's mirror); not part of CI. Takes about an hour on 2 cores.
# The root is removed afterwards unless KEEP_DIR is given (it is then made there and kept).
set -euo pipefail
cd "$(dirname "$0")/.."

release="${1:-trixie}"
case "$release" in
  bookworm|trixie) ;;
  *) echo "usage: $0 [bookworm|trixie] [KEEP_DIR]" >&2; exit 2 ;;
esac
if [[ $(id -u) -ne 0 ]]; then
  echo "check-fresh: run as root (mmdebstrap, chroot, mounts)" >&2
  exit 2
fi
command -v mmdebstrap >/dev/null || { echo "check-fresh: needs mmdebstrap (apt-get install mmdebstrap)" >&2; exit 2; }

keep="${2:-}"
root="${keep:-$(mktemp -d /var/tmp/kivo-fresh-XXXXXX)}"
mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
  if [[ -z "$keep" ]]; then rm -rf --one-file-system "$root"; fi
}
trap cleanup EXIT

echo "== bare $release root in $root"
mmdebstrap --variant=apt --include=git,ca-certificates "$release" "$root" http://deb.debian.org/debian
cp /etc/resolv.conf "$root/etc/resolv.conf"
for fs in proc sys dev; do
  mount --rbind "/$fs" "$root/$fs"
  mounted+=("$root/$fs")
done

echo "== cloning $(git rev-parse --short HEAD) into the root"
git clone -q "$(pwd)" "$root/root/kivo"

run() {
  local name="$1"; shift
  local start end
  start=$(date +%s)
  chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb bash -c "cd /root/kivo && $*"
  end=$(date +%s)
  times+=("$name: $((end - start)) s")
}

times=()
run "README command 1 (scripts/build-and-demo.sh)" scripts/build-and-demo.sh
run "README command 2 (scripts/build-and-test.sh)" scripts/build-and-test.sh

echo
echo "== $release: both README commands passed on a bare root"
printf '   %s\n' "${times[@]}"
