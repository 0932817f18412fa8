#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

// The bytes of one run, copied (the readers take Qt's byte arrays; a copy also lets the sanitizer see a read
// past the end of the input).
inline QByteArray fuzzBytes(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

// An answer body as the backend client reads it: an object, or an empty one for anything else.
inline QJsonObject fuzzAnswer(const QByteArray& bytes) {
    return QJsonDocument::fromJson(bytes).object();
}
