#!/usr/bin/env bash
# Sets up the machine, builds the shipped 32-bit installer and the 64-bit build,
# and says where they are.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
for preset in win32 win64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target tovisetup
done
echo
echo "tovisetup.exe (32-bit, shipped): $(pwd)/build/win32/app/tovisetup.exe"
echo "tovisetup.exe (64-bit):          $(pwd)/build/win64/app/tovisetup.exe"
