#!/usr/bin/env bash
# Fails, naming file and line, on any project include that goes against the layer graph of src/layers.txt: each
# folder of src/ may include itself, the folders its row names and what those may include; a test folder what
# its source folder may, plus the stand-ins of tests/support whose layer it may include. A folder of src/ with
# no row, or a row with no folder, fails too. Usage: check-includes.sh [project root]
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

table=src/layers.txt
[ -f "$table" ] || { echo "$table: missing (the layer graph)"; exit 1; }
awk -v table="$table" '
BEGIN {
    section = ""; lineNo = 0; failed = 0
    while ((getline row < table) > 0) {
        lineNo++
        sub(/#.*/, "", row); gsub(/^[ \t]+|[ \t]+$/, "", row)
        if (row == "") continue
        if (row ~ /^\[[a-z-]+\]$/) { section = row; continue }
        if (row !~ /^[A-Za-z0-9_]+:/) { printf "%s:%d: expected \"name: names\"\n", table, lineNo; failed = 1; continue }
        name = row; sub(/:.*/, "", name)
        rest = row; sub(/^[^:]*:/, "", rest)
        if (section == "[stand-ins]") { gsub(/[ \t]/, "", rest); supportLayer[name] = rest; continue }
        if (section != "[layers]") { printf "%s:%d: a row outside [layers] and [stand-ins]\n", table, lineNo; failed = 1; continue }
        known[name] = 1; rowLine[name] = lineNo
        # Rows name only rows above them, so the reach of each is complete when its row is read.
        reach[name] = " " name " "
        m = split(rest, deps, " ")
        for (j = 1; j <= m; j++) {
            if (!(deps[j] in known)) {
                printf "%s:%d: %s uses \"%s\", which has no row above it\n", table, lineNo, name, deps[j]
                failed = 1; continue
            }
            reach[name] = reach[name] reach[deps[j]]
        }
        m = split(reach[name], reached, " ")
        for (j = 1; j <= m; j++) ok[name, reached[j]] = 1
    }
    close(table)
    while (("ls -d src/*/ 2>/dev/null" | getline dir) > 0) {
        sub(/^src\//, "", dir); sub(/\/$/, "", dir); present[dir] = 1
        if (!(dir in known)) { printf "src/%s: the folder has no row in %s\n", dir, table; failed = 1 }
    }
    for (name in known)
        if (!(name in present)) { printf "%s:%d: there is no folder src/%s\n", table, rowLine[name], name; failed = 1 }
}
function layerOfSupport(file,   stem) {
    stem = file; sub(/.*\//, "", stem); sub(/\.[a-z]+$/, "", stem)
    return (stem in supportLayer) ? supportLayer[stem] : "base"
}
function report(what) {
    printf "%s:%d: %s\n", FILENAME, FNR, what
    failed = 1
}
FNR == 1 {
    file = FILENAME; owner = ""; isTest = 0; isBench = 0
    if (file ~ /^src\/main\.cpp$/) owner = "app"
    else if (file ~ /^src\//) { owner = file; sub(/^src\//, "", owner); sub(/\/.*/, "", owner) }
    else if (file ~ /^tests\/support\//) { owner = layerOfSupport(file); isTest = 1 }
    else if (file ~ /^tests\//) { owner = file; sub(/^tests\//, "", owner); sub(/\/.*/, "", owner); isTest = 1 }
    else if (file ~ /^bench\//) { owner = "app"; isTest = 1; isBench = 1 }
    if (owner != "" && !(owner in known)) report("folder \"" owner "\" has no row in the layers table")
}
/^[ \t]*#[ \t]*include[ \t]*"/ {
    if (owner == "" || !(owner in known)) next
    target = $0; sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
    if (target !~ /\//) next                     # generated headers such as BuildInfo.h
    folder = target; sub(/\/.*/, "", folder)
    if (folder == "support") {
        if (!isTest) report("includes \"" target "\": stand-ins are for tests and benchmarks only")
        else if (!isBench && !ok[owner, layerOfSupport(target)])
            report("includes \"" target "\": a stand-in of " layerOfSupport(target) ", which " owner " may not include")
        next
    }
    if (!(folder in known)) { report("includes \"" target "\": no such layer"); next }
    if (!ok[owner, folder]) report("includes \"" target "\": " owner " may not include " folder)
}
END { exit failed }
' $(find src tests bench -type f \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null | sort)
