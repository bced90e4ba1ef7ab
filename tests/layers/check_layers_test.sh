#!/usr/bin/env bash
# The layer check finds exactly the planted upward includes of the fixture
# (the app's log and display headers included, which no lower layer may take
# any more), passes the downward ones, and passes the real source tree.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check="$here/../../scripts/check-layers.sh"

out=$(bash "$check" "$here/fixture-upward/src" 2>&1 >/dev/null); rc=$?
if [ "$rc" -ne 1 ]; then echo "fixture: expected exit 1, got $rc"; exit 1; fi
got=$(grep '^upward include' <<<"$out" | sed "s#$here/fixture-upward/##" | sort)
want=$(sort <<'LIST'
upward include: src/common/a.h:2:#include "store/BirdFile.h"
upward include: src/common/e.cpp:1:#include "app/Log.h"
upward include: src/module/c.h:2:#include "../app/Updater.h"
upward include: src/store/b.h:2:#include "app/Log.h"
upward include: src/store/b.h:3:#include "app/UpdaterDisplayInterface.h"
LIST
)
if [ "$got" != "$want" ]; then
  printf 'fixture: reported\n%s\nexpected\n%s\n' "$got" "$want"; exit 1
fi

bash "$check" "$here/../../src" || { echo "the source tree has an upward include"; exit 1; }
