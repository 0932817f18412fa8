#!/usr/bin/env bash
# Fails, naming file and line, on any project include that goes against the layers: each folder of src/ may
# include itself and the folders its row below names; a test folder what its source folder may, plus the
# stand-ins of tests/support at or below its layer. Usage: check-includes.sh [project root]
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# folder: the folders it may include besides itself, in the layers' order.
allowed_table='
base:
platform: base
net: base
core: base platform net
personal: base platform net core
backend: base platform net core personal
speech: base platform net core personal backend
cleanup: base platform net core personal backend speech
desktop: base platform net core personal backend speech cleanup
history: base platform net core personal backend speech cleanup desktop
round: base platform net core personal backend speech cleanup desktop history
learning: base platform net core personal backend speech cleanup desktop history round
sync: base platform net core personal backend speech cleanup desktop history round learning
diagnostics: base platform net core personal backend speech cleanup desktop history round learning sync
uploads: base platform net core personal backend speech cleanup desktop history round learning sync diagnostics
ui: base platform net core personal backend speech cleanup desktop history round learning sync diagnostics uploads
tools: base platform net core personal backend speech cleanup desktop history round learning sync diagnostics uploads ui
app: base platform net core personal backend speech cleanup desktop history round learning sync diagnostics uploads ui tools
'
# The layer of each stand-in in tests/support (by file stem); the rest are at the bottom.
support_table='
InMemoryKeychain: platform
TestSystemLocale: platform
TestPermissions: platform
RecordingKeyEvents: platform
ScriptedKeyInput: platform
ScriptedDesktop: platform
BufferAudioInput: platform
TestMain: platform
PersonalSourceFiles: personal
StandInBackend: net
StandInChatCompletions: net
StandInRecognizer: net
FakeSpeechSocket: net
StandInBackendServing: backend
'

awk -v table="$allowed_table" -v support="$support_table" '
BEGIN {
    n = split(table, rows, "\n")
    for (i = 1; i <= n; i++) {
        if (rows[i] !~ /:/) continue
        split(rows[i], parts, ":")
        folder = parts[1]; known[folder] = 1; order[++layers] = folder; rank[folder] = layers
        ok[folder, folder] = 1
        m = split(parts[2], deps, " ")
        for (j = 1; j <= m; j++) ok[folder, deps[j]] = 1
    }
    n = split(support, rows, "\n")
    for (i = 1; i <= n; i++) {
        if (rows[i] !~ /:/) continue
        split(rows[i], parts, ":"); gsub(/ /, "", parts[2]); supportLayer[parts[1]] = parts[2]
    }
    failed = 0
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
        else if (!isBench && rank[layerOfSupport(target)] > rank[owner])
            report("includes \"" target "\": a stand-in of a later layer than " owner)
        next
    }
    if (!(folder in known)) { report("includes \"" target "\": no such layer"); next }
    if (!ok[owner, folder]) report("includes \"" target "\": " owner " may not include " folder)
}
END { exit failed }
' $(find src tests bench -type f \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null | sort)
