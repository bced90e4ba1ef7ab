#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own.
#   scripts/check-layers.sh [SRC_DIR]     (default: src/ of this checkout)
# Layers, bottom up: platform + common, module, store / server / recovery, app.
# No exceptions: what lower layers share (the diagnostic log among it) lives
# in the bottom layer.
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}
[ -d "$src" ] || { echo "check-layers: no folder $src" >&2; exit 2; }

declare -A forbidden=(
  [platform]='(module|store|server|recovery|app)/'
  [common]='(module|store|server|recovery|app)/'
  [module]='(store|server|recovery|app)/'
  [store]='app/'
  [server]='app/'
  [recovery]='app/'
)

bad=0
for layer in "${!forbidden[@]}"; do
  [ -d "$src/$layer" ] || continue
  while IFS= read -r hit; do
    header=$(sed -E 's/^[^:]*:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]*)[">].*/\1/' <<<"$hit")
    # Normalise "../app/x.h" and "src/app/x.h" to "app/x.h".
    header=$(sed -E 's#^(\.\./|\./|src/)+##' <<<"$header")
    if [[ "$header" =~ ^${forbidden[$layer]} ]]; then
      echo "upward include: $hit" >&2
      bad=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "$src/$layer" || true)
done

if [ "$bad" -ne 0 ]; then
  echo "check-layers: a layer includes a header from a layer above it" >&2
  exit 1
fi
echo "check-layers: every include in $src points down or sideways"
