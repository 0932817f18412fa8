#!/usr/bin/env bash
# Checks the include rule on a temporary copy of the tree: it passes as the tree is, and fails, naming file and
# line, once a wrong-way include is planted in a source file and in a test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp -r "$here/src" "$here/tests" "$here/bench" "$copy/"
check="$here/scripts/check-includes.sh"

"$check" "$copy" >/dev/null || { echo "the tree as it is should pass"; exit 1; }

expect_failure() { # file line-text expected-fragment
    local out
    if out=$("$check" "$copy" 2>&1); then
        echo "a wrong include in $1 passed"; exit 1
    fi
    grep -qF "$2" <<<"$out" || { echo "expected \"$2\" in:"; echo "$out"; exit 1; }
}

# A base file reaching up into the backend, on its third line.
file=src/base/Text.cpp
sed -i '2a #include "backend/Backend.h"' "$copy/$file"
expect_failure "$file" "$file:3: includes \"backend/Backend.h\": base may not include backend"
cp "$here/$file" "$copy/$file"

# A header-only include counts too, and tests keep to their layer.
file=tests/base/TextTest.cpp
printf '#include "core/AppState.h"\n' >>"$copy/$file"
line=$(wc -l <"$copy/$file")
expect_failure "$file" "$file:$line: includes \"core/AppState.h\": base may not include core"
cp "$here/$file" "$copy/$file"

# Stand-ins stay out of the product.
file=src/core/AppState.h
sed -i '1a #include "support/TempHome.h"' "$copy/$file"
expect_failure "$file" "$file:2: includes \"support/TempHome.h\": stand-ins are for tests and benchmarks only"

cp "$here/$file" "$copy/$file"

# The graph branches: the round may use learning, but desktop may not use clean-up, though it comes later in
# the table.
file=src/round/RoundController.cpp
sed -i '1a #include "learning/DomainProfileStore.h"' "$copy/$file"
"$check" "$copy" >/dev/null || { echo "the round including learning should pass"; exit 1; }
cp "$here/$file" "$copy/$file"
file=src/desktop/EditWatcher.cpp
sed -i '1a #include "cleanup/AppStyle.h"' "$copy/$file"
expect_failure "$file" "$file:2: includes \"cleanup/AppStyle.h\": desktop may not include cleanup"
cp "$here/$file" "$copy/$file"

# A stand-in counts as part of its layer: a desktop test may not use the backend stand-in.
file=tests/desktop/EditWatcherTest.cpp
sed -i '1a #include "support/StandInBackend.h"' "$copy/$file"
expect_failure "$file" "$file:2: includes \"support/StandInBackend.h\": a stand-in of net, which desktop may not include"
cp "$here/$file" "$copy/$file"

# Every folder of src/ has a row, and every row a folder.
mkdir "$copy/src/extra"
expect_failure "src/extra" "src/extra: the folder has no row in src/layers.txt"
rmdir "$copy/src/extra"
sed -i 's/^diagnostics:/gone:/' "$copy/src/layers.txt"
expect_failure "src/layers.txt" "there is no folder src/gone"
