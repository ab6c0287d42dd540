#!/usr/bin/env bash
# Installs the Debian packages that building and testing Kez need, when any is missing; with --fuzz also clang, its
# fuzzing runtime and llvm's symbolizer for readable reports (only scripts/test.sh --fuzz uses them); with --bench also
# Subversion, the peer that bench/peers/peers_bench.sh measures beside git (no test uses it). Recommended
# packages are left out: nothing here uses them. Idempotent, and silent when everything is present.
#
# Each step prints one line; the package manager's own output goes to build/setup.log, whose last lines are shown when
# a step fails. Runs as root, or as a user who may use sudo.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(g++ cmake ninja-build pkg-config liblz4-dev libmbedtls-dev libxxhash-dev
          libgtest-dev libgmock-dev libbenchmark-dev git)
for arg in "$@"; do
  case "$arg" in
    --fuzz) packages+=(clang libclang-rt-14-dev llvm-14) ;;
    --bench) packages+=(subversion) ;;
    *) echo "usage: scripts/setup.sh [--fuzz] [--bench]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "Missing packages (${missing[*]}): run this as root, or install sudo." >&2
    exit 1
  fi
  SUDO=(sudo)
  # Any password prompt comes now, before the output goes to the log.
  sudo -v
fi

# The log goes in build/ unless another user (root, say) left it there: then in a file of this user's own.
log="$root/build/setup.log"
if ! { mkdir -p "$root/build" && : > "$log"; } 2>/dev/null; then
  log="$(mktemp "${TMPDIR:-/tmp}/kez-setup.XXXXXX.log")"
  echo "Cannot write $root/build/setup.log (another user's); the package manager's output goes to $log." >&2
fi
apt=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120)

# Runs one step with its output in the log; on failure shows the log's end and stops.
step() {
  local what="$1"; shift
  echo "$what" >> "$log"
  if ! "$@" >> "$log" 2>&1; then
    echo "Failed: $what The end of $log:" >&2
    tail -n 25 "$log" >&2
    exit 1
  fi
}

echo "Updating the package lists…"
step "Updating the package lists." "${apt[@]}" update
# The count includes what the missing packages need in turn, simulated as they are installed (without the
# recommended packages, which a simulation with them would count and the install then leaves out).
count="$(apt-get install --simulate --no-install-recommends "${missing[@]}" 2>/dev/null | grep -c '^Inst ' || true)"
echo "Installing ${count:-${#missing[@]}} packages (${missing[*]} and what they need)…"
step "Installing ${missing[*]}." "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
echo "Installed."
