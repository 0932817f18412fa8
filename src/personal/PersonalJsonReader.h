#pragma once

#include <QByteArrayView>
#include <optional>

struct PersonalSyncState;

// Reads the repository state straight from its JSON text, without a tree, when the text is in the form the
// store writes: every member known and present once, keys of maps in ascending byte order, integers without
// fraction or exponent, no null. Anything else gives none, and the strict tree decoder (which also says what
// is wrong) decides; so whatever this reads, the tree decoder reads the same.
namespace PersonalJsonReader {

std::optional<PersonalSyncState> state(QByteArrayView json);

} // namespace PersonalJsonReader
