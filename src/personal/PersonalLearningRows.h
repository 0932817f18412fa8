#pragma once

#include <QList>
#include <QString>
#include <optional>

struct PersonalLearningRow;
struct PersonalLocalOperation;
enum class PersonalCategory;

// The one read entry for learning rows: the plain projection of the owner's folded records with the inbox
// operations still waiting applied on top.
namespace PersonalStorage {

// The rows of the categories, category by category in the order given and within one in ascending position;
// deleted rows only when includeDeleted is set. The owner defaults to the active personal owner. In the host
// application they come from the owner's read index under the owner's learning lock; in an app extension from
// the keyboard snapshot and journal. Passes on every failure; rows collected before one are dropped.
QList<PersonalLearningRow> learningRows(const std::optional<QString>& owner,
                                        const QList<PersonalCategory>& categories, bool includeDeleted);

// Host application only, under the owner's learning lock: the rows from the owner's read index.
QList<PersonalLearningRow> readIndexRows(const QString& owner, const QList<PersonalCategory>& categories,
                                         bool includeDeleted);

// How readers put an operation on top of a learning row (the read index, the keyboard merge), a simpler rule
// than the fold: a new row of the operation's entity and generation; its fields but "counterDeviceId" written
// over the row's; a "count" number raising the counting device's component ("counterDeviceId" when it is a
// text, else the operation's device) to at least that number.
PersonalLearningRow rowFor(const PersonalLocalOperation& operation);
void writeFields(PersonalLearningRow& row, const PersonalLocalOperation& operation);
void raiseCounter(PersonalLearningRow& row, const PersonalLocalOperation& operation);

// A counter plus an increment; a sum beyond the 64-bit range stops at its end instead of wrapping.
qint64 addToCounter(qint64 counter, qint64 increment);

} // namespace PersonalStorage
