#!/usr/bin/env bash
# Installs what is missing, builds kez-cli (Release), installs it in /usr/local/bin and runs it with the given arguments,
# e.g. scripts/run.sh server -path ./server_data
# Without arguments it runs a server in ./kez-data/ (created when missing) on the default port 9000.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
# The build's lines go to standard error, so that kez-cli's own output stays apart. A failing configuration or build
# shows its errors and stops here.
echo "Building kez-cli (the first build takes a few minutes)…" >&2
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEZ_TESTS=OFF >/dev/null
if [ -t 2 ] && [ "${TERM:-dumb}" != dumb ]; then
  # On a terminal ninja keeps its progress on one line that it rewrites.
  cmake --build "$root/build/release" --target kez-cli >&2
else
  # Elsewhere only what goes wrong is shown, not one line per compiled file.
  cmake --build "$root/build/release" --target kez-cli 2>&1 | sed -e '/^\[[0-9]*\/[0-9]*\] /d' -e '/^ninja: no work to do\.$/d' >&2
fi
# Every user of the machine runs the same kez-cli from /usr/local/bin: installed there when it changed, by root or a
# user who may write there; anyone else is told the command.
installed=/usr/local/bin/kez-cli
if ! cmp -s "$root/build/release/kez-cli" "$installed"; then
  if [ "$(id -u)" -eq 0 ] || [ -w "$(dirname "$installed")" ]; then
    cmake --install "$root/build/release" --component kez-cli >/dev/null
    echo "Installed kez-cli in $(dirname "$installed") for every user of this machine." >&2
  else
    echo "To install kez-cli for every user of this machine: sudo cmake --install $root/build/release" >&2
  fi
fi
if [ "$#" -eq 0 ]; then
  mkdir -p kez-data
  set -- server -path kez-data
fi
exec "$root/build/release/kez-cli" "$@"
