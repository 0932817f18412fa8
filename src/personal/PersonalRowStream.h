#pragma once

#include <QByteArrayView>
#include <functional>

struct PersonalLearningRow;

namespace PersonalStorage {

// Takes one row; may throw, which ends the stream.
using RowSink = std::function<void(PersonalLearningRow&& row)>;

// Reads the plain text of a learning-projection file, a JSON array of learning rows, one element at a time,
// so a large projection is never decoded whole. Throws PersonalCrypto::Failure::storage when the text is not
// an array of objects; a row that does not decode throws Json::DecodeError after the rows before it reached
// the sink; the sink's own failure is passed on.
void streamRows(QByteArrayView text, const RowSink& sink);

// The read index's entry to the row stream, over the opened projection in place.
void decodeRowArray(QByteArrayView bytes, const RowSink& sink);

} // namespace PersonalStorage
