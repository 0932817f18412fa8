#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

// Reads an X selection (CLIPBOARD, PRIMARY) from the application that owns it, on an X connection of its own
// and within a deadline. The toolkit's own read waits up to five seconds for each answer, and an owner that
// stopped answering would hold the caller that long for every type it offers.
namespace X11SelectionReader {

using Representations = std::vector<std::pair<QString, QByteArray>>;

// The owner's types under the names the toolkit gives them (X's text targets as one "text/plain" in UTF-8,
// "text/x-moz-url" as "text/uri-list", the rest by their own names), each with its data, in the order the
// owner lists them. Left out: X's own protocol targets, the names in `leaveOut`, the types the owner refuses,
// those not read by `deadline` and, once the data read passes `maxBytes`, that type and the rest. Empty when
// nobody owns the selection or the owner has not said what it offers by the deadline; nothing at all when no
// connection to the X server could be made.
std::optional<Representations> read(const QByteArray& selection, const QDeadlineTimer& deadline,
                                    qsizetype maxBytes, const QStringList& leaveOut = {});

} // namespace X11SelectionReader
