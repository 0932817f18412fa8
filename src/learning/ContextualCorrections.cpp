/*
 * Turns edits of dictated text into a lookup from wrong Chinese phrases to their homophone
 * corrections. learn reduces an event to the one span that differs between displayed and edited
 * text, widens it into windows, and collects those whose two sides sound alike and whose wrong
 * side can be placed in the raw text. Pairs seen in enough dictations with varied neighbours
 * become mappings, and buildIndex keeps the confirmed and unambiguous ones for lookup. The helpers
 * before them normalize text, read it as pinyin and screen it for sensitive content.
 */
#include "learning/ContextualCorrections.h"

#include "base/Text.h"

#include <QRegularExpression>
#include <QStringView>
#include <algorithm>
#include <map>
#include <memory>
#include <unicode/translit.h>
#include <unicode/unistr.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Transliterators keep state while they run: one of each per thread.
enum class Transform { latin, plain };

// Returns an empty text if the transliterator could not be created. The pinyin key is then empty
// as well, and learn skips such a pair, so a missing transform stops learning rather than making
// unlike words look equal.
QString transform(Transform which, const QString& text) {
    struct Transforms {
        std::unique_ptr<icu::Transliterator> latin;
        std::unique_ptr<icu::Transliterator> plain;
        Transforms() {
            UErrorCode status = U_ZERO_ERROR;
            latin.reset(icu::Transliterator::createInstance("Any-Latin", UTRANS_FORWARD, status));
            if (U_FAILURE(status)) {
                latin.reset();
            }
            // ICU calls return at once when the status already holds a failure, so without this
            // reset a failed first transform would take the second down with it.
            status = U_ZERO_ERROR;
            plain.reset(icu::Transliterator::createInstance("NFD; [:Nonspacing Mark:] Remove; NFC",
                                                            UTRANS_FORWARD, status));
            if (U_FAILURE(status)) {
                plain.reset();
            }
        }
    };
    thread_local Transforms transforms;
    icu::Transliterator* transliterator =
        which == Transform::latin ? transforms.latin.get() : transforms.plain.get();
    if (!transliterator) {
        return {};
    }
    icu::UnicodeString value(reinterpret_cast<const char16_t*>(text.utf16()), int32_t(text.size()));
    transliterator->transliterate(value);
    return QString(reinterpret_cast<const QChar*>(value.getBuffer()), value.length());
}

// A text's UTF-16 units from `start` for `length` units, with unpaired surrogates repaired.
QString span(const QString& text, qsizetype start, qsizetype length) {
    return ContextualCorrections::repaired(text.mid(start, length));
}

const QString softwareCue = u"软件|后台|管理项目|登录权限"_s;
const QString medicalCue = u"医生|药房|药盒|治疗疾病"_s;
const QString communicationCue = u"联系|开会讨论|发给|确认时间"_s;

struct Hit {
    const ContextualCorrectionEvent* event;
    ContextualCorrectionAnchor anchor;
};

// Han ideographs and printable ASCII are each a character of their own; any other text asks the grapheme
// rules, which cost far more.
bool oneUnitPerCharacter(const QString& text) {
    // Within these ranges no character combines with its neighbour, so units and graphemes agree.
    // Control characters are left out because a carriage return followed by a line feed is one
    // grapheme of two units.
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 0x20 && u < 0x7F) || (u >= 0x3400 && u <= 0x9FFF);
    });
}

qsizetype characterCount(const QString& text) {
    return oneUnitPerCharacter(text) ? text.size() : Text::graphemeCount(text);
}

QString firstCharacters(const QString& text, qsizetype count) {
    return oneUnitPerCharacter(text) ? text.left(count) : Text::graphemePrefix(text, count);
}

// The sensitive-text expression needs a letter, a digit, "@" or a Chinese credential label to match. Text of
// Han characters, CJK punctuation and spaces alone can only hold the labels, which are looked for first.
bool maySeeSensitiveText(const QString& text) {
    const bool chineseOnly = std::all_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 0x3400 && u <= 0x9FFF) || (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF00 && u <= 0xFF65) ||
               c.isSpace();
    });
    return !chineseOnly || text.contains(u"密码"_s) || text.contains(u"验证码"_s);
}

bool textLess(const QString& a, const QString& b) {
    return Text::compareScalars(a, b) < 0;
}

// A sorted list of distinct texts.
QStringList sortedDistinct(QStringList texts) {
    std::sort(texts.begin(), texts.end(), textLess);
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

} // namespace

bool ContextualCorrectionAnchor::operator<(const ContextualCorrectionAnchor& other) const {
    const int byLeft = Text::compareScalars(left, other.left);
    return byLeft != 0 ? byLeft < 0 : Text::compareScalars(right, other.right) < 0;
}

namespace ContextualCorrections {

// Replaces unit by unit, so the length and the offsets of the text stay the same. A cut through a
// surrogate pair leaves a replacement character, which then fails isAllHan.
QString repaired(const QString& text) {
    QString result = text;
    for (qsizetype i = 0; i < result.size(); ++i) {
        const QChar unit = result.at(i);
        if (unit.isHighSurrogate() && i + 1 < result.size() && result.at(i + 1).isLowSurrogate()) {
            ++i;
        } else if (unit.isSurrogate()) {
            result[i] = QChar(QChar::ReplacementCharacter);
        }
    }
    return result;
}

// Drops whitespace and punctuation but keeps symbols: "a, b+c" becomes "ab+c". It steps by scalar,
// so that a surrogate pair is classified as one character and copied whole.
QString compact(const QString& text) {
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        char32_t scalar = text.at(i).unicode();
        qsizetype units = 1;
        if (QChar::isHighSurrogate(scalar) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            scalar = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            units = 2;
        }
        const QChar::Category category = QChar::category(scalar);
        // Tabs, line breaks and U+0085 have the control category in Unicode, so they are tested by
        // value; the separator categories alone would miss them.
        const bool space = (scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85 ||
                           category == QChar::Separator_Space || category == QChar::Separator_Line ||
                           category == QChar::Separator_Paragraph;
        // The range test relies on Qt declaring its punctuation categories next to each other.
        const bool punctuation =
            category >= QChar::Punctuation_Connector && category <= QChar::Punctuation_Other;
        if (!space && !punctuation) {
            result.append(QStringView(text).mid(i, units));
        }
        i += units;
    }
    return result;
}

QString compacted(const QString& text) {
    return compact(Text::nfc(text));
}

bool hasNonHanScalar(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text.at(i).unicode();
        // Every scalar in U+3400...U+9FFF is one unit; surrogates lie outside it.
        if (unit < 0x3400 || unit > 0x9FFF) {
            return true;
        }
    }
    return false;
}

// Empty text is not Han here, although hasNonHanScalar returns false for it. Ideographs outside
// U+3400 to U+9FFF, such as those stored as surrogate pairs, count as non-Han.
bool isAllHan(const QString& text) {
    return !text.isEmpty() && !hasNonHanScalar(text);
}

// Gives up to two characters on either side of the span, after normalizing and compacting. In "ab,
// cd XY ef" with the span on "XY", left is "cd" and right is "ef". At an edge of the text that
// side is shorter or empty. Positions out of range are clamped, and an end before the start
// becomes an empty span.
ContextualCorrectionAnchor anchor(const QString& text, qsizetype start, qsizetype end) {
    start = std::clamp<qsizetype>(start, 0, text.size());
    end = std::clamp<qsizetype>(end, start, text.size());
    // Only the characters next to the span matter: a growing piece beside it is compacted until it holds a
    // character more than needed (the one at the cut may be partial), or the whole side was taken.
    QString before;
    for (qsizetype window = 32;; window *= 4) {
        const qsizetype from = std::max<qsizetype>(0, start - window);
        before = compacted(text.mid(from, start - from));
        if (from == 0 || characterCount(before) > 2) {
            break;
        }
    }
    QString after;
    for (qsizetype window = 32;; window *= 4) {
        const qsizetype length = std::min(window, text.size() - end);
        after = compacted(text.mid(end, length));
        if (end + length == text.size() || characterCount(after) > 2) {
            break;
        }
    }
    const qsizetype count = characterCount(before);
    // The prefix holding all but the last two characters gives the cut in units, so a character
    // made of several units is not split.
    const QString left = before.mid(firstCharacters(before, std::max<qsizetype>(0, count - 2)).size());
    return ContextualCorrectionAnchor{left, firstCharacters(after, 2)};
}

namespace {

QString transliteratedKey(const QString& text) {
    // Composed first, because the letters replaced below are single code points. They must become
    // "v" before the marks are removed: "lǜ" gives "lv", while plain mark removal would give "lu"
    // and make it equal to "lù". Tones are lost on purpose of the key, so "shì" and "shí" both
    // give "shi".
    QString latin = Text::nfc(transform(Transform::latin, text));
    for (const QString& u : {u"ü"_s, u"ǖ"_s, u"ǘ"_s, u"ǚ"_s, u"ǜ"_s}) {
        latin.replace(u, u"v"_s);
    }
    const QString plain = Text::lowercased(transform(Transform::plain, latin));
    static const QRegularExpression spaces(u"\\s+"_s);
    return plain.split(spaces, Qt::SkipEmptyParts).join(u' ');
}

} // namespace

// Two texts count as homophones when their keys are equal; "后台" gives "hou tai". The recursion is
// one level deep, since a single character goes straight to the transliteration. Characters are
// read without their context, so one with several readings has the same syllable in all words.
QString pinyinKey(const QString& text, QHash<QString, QString>& cache) {
    const auto cached = cache.constFind(text);
    if (cached != cache.constEnd()) {
        return *cached;
    }
    QString key;
    if (isAllHan(text) && text.size() > 1) {
        // Han text is read one character at a time (each a syllable), so the windows of a run share the
        // transliteration of their characters instead of transliterating every window anew.
        QStringList syllables;
        for (const QChar character : text) {
            syllables.append(pinyinKey(QString(character), cache));
        }
        // A character without a reading is dropped, so the key has no doubled spaces and is empty
        // if nothing could be read.
        syllables.removeAll(QString());
        key = syllables.join(u' ');
    } else {
        key = transliteratedKey(text);
    }
    cache.insert(text, key);
    return key;
}

// A single ASCII digit or "@" is enough to match, while a label such as "token" counts only with a
// colon or equals sign after it: "token: x" matches, "token ring" does not. The expression is
// compiled once and shared by later calls.
const Text::Regex& sensitiveText() {
    static const Text::Regex expression = *Text::Regex::compile(
        u"https?://|www\\.|@|[0-9]|(?:secret|password|token|api.?key|密码|验证码)\\s*[:=：]|sk-|ghp_|xox[abp]-"_s,
        Text::Regex::CaseInsensitive);
    return expression;
}

bool isSensitive(const QString& text) {
    return maySeeSensitiveText(text) && sensitiveText().containsMatch(text);
}

LearnResult learn(const QList<ContextualCorrectionEvent>& events, const QString& owner, qint64 generation,
                  const QSet<QString>& blocked, const QSet<QString>& protectedTexts) {
    QSet<QString> seenIDs;
    QSet<QString> seenRaw;
    std::map<QString, QList<Hit>> hits;
    QHash<QString, std::pair<QString, QString>> pairs;
    QHash<QString, QString> keys;
    const auto containsAny = [](const QString& text, const QSet<QString>& texts) {
        return std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return text.contains(t); });
    };

    // Only the newest maxEvents entries are looked at; the list is expected oldest first.
    for (qsizetype index = std::max<qsizetype>(0, events.size() - maxEvents); index < events.size();
         ++index) {
        const ContextualCorrectionEvent& event = events[index];
        if (event.account != owner || !event.learningAllowed || !event.humanEdit ||
            event.mode != u"voice"_s || event.source != u"raw_asr"_s || event.utteranceID.isEmpty()) {
            continue;
        }
        if (std::max({event.raw.size(), event.displayed.size(), event.edited.size()}) > maxTextUnits) {
            continue;
        }
        if (isSensitive(event.raw + event.edited)) {
            continue;
        }
        if (containsAny(event.raw, blocked) || containsAny(event.edited, blocked)) {
            continue;
        }
        // Repeats must not add up as evidence. The first event with a given ID counts, and of
        // several dictations whose raw texts are equal after compacting, again only the first.
        if (seenIDs.contains(event.utteranceID)) {
            continue;
        }
        seenIDs.insert(event.utteranceID);
        const QString compactRaw = compacted(event.raw);
        if (seenRaw.contains(compactRaw)) {
            continue;
        }
        seenRaw.insert(compactRaw);

        const QString d = Text::nfc(event.displayed);
        const QString t = Text::nfc(event.edited);
        const qsizetype dl = d.size();
        const qsizetype tl = t.size();
        qsizetype p = 0;
        while (p < dl && p < tl && d.at(p) == t.at(p)) {
            ++p;
        }
        // The displayed text is wholly a prefix of the edited one, so nothing was replaced, only
        // added at the end or left unchanged.
        if (p >= dl) {
            continue;
        }
        qsizetype s = 0;
        bool skip = false;
        // Measures the common suffix without letting it run into the prefix. For "ABCD" edited to
        // "AXCD", p is 1 and s ends at 2, leaving "B" against "X". For "ABCD" edited to "ABXCD", p
        // is 2 and s reaches 2, which uses up the displayed side: a pure insertion, skipped like a
        // pure deletion.
        while (true) {
            if (!(p < tl - s)) {
                skip = true;
                break;
            }
            if (d.at(dl - s - 1) != t.at(tl - s - 1)) {
                break;
            }
            ++s;
            if (!(p < dl - s)) {
                skip = true;
                break;
            }
        }
        if (skip || std::max(dl - s - p, tl - s - p) > maxSpanUnits) {
            continue;
        }
        const QString wrong = span(d, p, dl - s - p);
        const QString right = span(t, p, tl - s - p);
        if (!isAllHan(wrong + right)) {
            continue;
        }
        const QString wrongKey = pinyinKey(wrong, keys);
        // The wrong span must also stand in the raw text; otherwise it did not come from
        // recognition, and the edit says nothing about it.
        if (wrongKey.isEmpty() || wrongKey != pinyinKey(right, keys) || !event.raw.contains(wrong)) {
            continue;
        }

        // The windows are counted in the edited text, where the change ends at e; g is how much
        // longer that text is. Before p both texts agree, so a start a is valid in both, and an
        // end m in the edited text lies at m - g in the displayed one. For "ABCD" edited to
        // "AXCD", windows such as "AB" to "AX" and "BC" to "XC" each contain the change.
        const qsizetype e = tl - s;
        const qsizetype g = tl - dl;
        for (qsizetype a = std::max<qsizetype>(0, e - maxSpanUnits); a <= p; ++a) {
            for (qsizetype m = std::max(e, a + 2); m <= std::min<qsizetype>(a + maxSpanUnits, tl); ++m) {
                const QString w = span(d, a, m - g - a);
                const QString r = span(t, a, m - a);
                // A window is refused if its wrong side lies anywhere inside a protected text, so
                // a fragment of a protected word is not learned as an error either.
                if (!isAllHan(w + r) || w.size() < 2 ||
                    std::any_of(protectedTexts.begin(), protectedTexts.end(),
                                [&](const QString& word) { return word.contains(w); }) ||
                    blocked.contains(r) || pinyinKey(w, keys) != pinyinKey(r, keys)) {
                    continue;
                }
                const QString needle = compacted(w);
                if (needle.isEmpty()) {
                    continue;
                }
                int found = 0;
                qsizetype matchStart = -1;
                for (qsizetype from = compactRaw.indexOf(needle); from >= 0;
                     from = compactRaw.indexOf(needle, from + std::max<qsizetype>(1, needle.size()))) {
                    if (++found == 1) {
                        matchStart = from;
                    }
                }
                // With two occurrences in the raw text there is no telling which one was
                // corrected; "AB" in "ABAB" is therefore refused.
                if (found != 1) {
                    continue;
                }
                const ContextualCorrectionAnchor shown = anchor(d, a, m - g);
                const ContextualCorrectionAnchor heard =
                    anchor(compactRaw, matchStart, matchStart + needle.size());
                // Equal neighbours show that the displayed span and the raw match are the same
                // place, and that the text right around it was not changed in between.
                if (shown != heard) {
                    continue;
                }
                // Both sides are all Han, so the null character cannot occur in them and two
                // different pairs never share a key.
                const QString key = w + QChar(u'\0') + r;
                hits[key].append(Hit{&event, shown});
                pairs.insert(key, {w, r});
            }
        }
    }

    const Text::Regex software = *Text::Regex::compile(softwareCue);
    const Text::Regex medical = *Text::Regex::compile(medicalCue);
    const Text::Regex communication = *Text::Regex::compile(communicationCue);
    struct Cues {
        bool software = false;
        bool medical = false;
        bool communication = false;
    };
    // One event can stand behind many windows, so its cues are searched once and kept by address;
    // the addresses stay valid because the caller's list is not changed during the call.
    QHash<const ContextualCorrectionEvent*, Cues> cues;
    const auto cuesOf = [&](const ContextualCorrectionEvent* event) {
        const auto found = cues.constFind(event);
        if (found != cues.constEnd()) {
            return *found;
        }
        const Cues made{software.containsMatch(event->edited), medical.containsMatch(event->edited),
                        communication.containsMatch(event->edited)};
        cues.insert(event, made);
        return made;
    };
    QList<ContextualCorrectionMapping> mappings;
    for (const auto& [key, list] : hits) {
        QStringList ids;
        QSet<QString> lefts;
        QSet<QString> rights;
        QList<ContextualCorrectionAnchor> anchors;
        QSet<QString> softwareIDs;
        QSet<QString> medicalIDs;
        QSet<QString> communicationIDs;
        for (const Hit& hit : list) {
            ids.append(hit.event->utteranceID);
            lefts.insert(hit.anchor.left);
            rights.insert(hit.anchor.right);
            if (!anchors.contains(hit.anchor)) {
                anchors.append(hit.anchor);
            }
            const Cues found = cuesOf(hit.event);
            if (found.software) {
                softwareIDs.insert(hit.event->utteranceID);
            }
            if (found.medical) {
                medicalIDs.insert(hit.event->utteranceID);
            }
            if (found.communication) {
                communicationIDs.insert(hit.event->utteranceID);
            }
        }
        ids = sortedDistinct(ids);
        // Three dictations are not enough if they share a context. Neighbours (AB, CD), (AB, EF)
        // and (GH, CD) pass with two lefts and two rights; the same left in all three fails. An
        // empty side at the edge of a text counts as a value too.
        if (ids.size() < 3 || lefts.size() < 2 || rights.size() < 2) {
            continue;
        }
        std::sort(anchors.begin(), anchors.end());
        // Three software dictations with one medical among them are confirmed; two of each are
        // not. An unconfirmed mapping is still returned, but buildIndex passes over it.
        const bool confirmed =
            softwareIDs.size() >= 2 && medicalIDs.size() <= 1 && communicationIDs.size() <= 1;
        const auto& [w, r] = pairs.value(key);
        mappings.append(ContextualCorrectionMapping{w, r, anchors, ids, owner,
                                                    confirmed ? u"software_or_project"_s : u"unconfirmed"_s});
    }

    // A mapping inside a longer one seen in exactly the same dictations adds nothing.
    QList<ContextualCorrectionMapping> kept;
    // If "BC" to "XC" and "ABC" to "AXC" come from the same three dictations, only the longer
    // stays; a fourth dictation for the shorter keeps both. The ID lists can be compared directly
    // because they are sorted and distinct.
    for (const ContextualCorrectionMapping& a : mappings) {
        const qsizetype length = Text::graphemeCount(a.right);
        const bool covered =
            std::any_of(mappings.begin(), mappings.end(), [&](const ContextualCorrectionMapping& b) {
                return Text::graphemeCount(b.right) > length && b.right.contains(a.right) &&
                       b.sampleIDs == a.sampleIDs;
            });
        if (!covered) {
            kept.append(a);
        }
    }
    // The order also decides what buildIndex sees, since it reads no further than the first
    // maxMappings entries.
    std::sort(kept.begin(), kept.end(),
              [](const ContextualCorrectionMapping& x, const ContextualCorrectionMapping& y) {
                  const int byWrong = Text::compareScalars(x.wrong, y.wrong);
                  return byWrong != 0 ? byWrong < 0 : Text::compareScalars(x.right, y.right) < 0;
              });
    return LearnResult{owner, generation, kept};
}

// Checks the mappings again instead of relying on learn: account, domain, three distinct samples,
// lengths and the blocklist. Entries that fail still use up a place within maxMappings.
ContextualCorrectionIndex buildIndex(const QString& account, qint64 generation,
                                     const QList<ContextualCorrectionMapping>& mappings,
                                     const QSet<QString>& blocked) {
    ContextualCorrectionIndex index;
    index.account = account;
    index.generation = generation;
    const auto fits = [](const QString& text) {
        return isAllHan(text) && text.size() >= 2 && text.size() <= 8;
    };
    QList<QString> order;
    QHash<QString, QList<const ContextualCorrectionMapping*>> groups;
    for (qsizetype i = 0; i < std::min<qsizetype>(mappings.size(), maxMappings); ++i) {
        const ContextualCorrectionMapping& mapping = mappings[i];
        if (mapping.account != account || mapping.domain != u"software_or_project"_s ||
            QSet<QString>(mapping.sampleIDs.begin(), mapping.sampleIDs.end()).size() < 3 ||
            !fits(mapping.wrong) || !fits(mapping.right) || blocked.contains(mapping.right) ||
            blocked.contains(mapping.wrong)) {
            continue;
        }
        if (!groups.contains(mapping.wrong)) {
            order.append(mapping.wrong);
        }
        groups[mapping.wrong].append(&mapping);
    }
    for (const QString& wrong : order) {
        const QList<const ContextualCorrectionMapping*>& group = groups.value(wrong);
        const QString right = group.first()->right;
        // A wrong text with two different corrections is ambiguous, so none of its mappings enter:
        // "AB" to "AX" and "AB" to "AY" cancel each other.
        if (std::any_of(group.begin(), group.end(), [&](const auto* m) { return m->right != right; })) {
            continue;
        }
        index.wrong.insert(wrong, *group.first());
        // Both spellings lead to the set of both, and sets are united when a text recurs. With
        // "AB" to "XY" and "CD" to "XY", the forms of "XY" are "AB", "CD" and "XY", while "AB" has
        // only itself and "XY".
        index.forms[wrong] += QSet<QString>{wrong, right};
        index.forms[right] += QSet<QString>{wrong, right};
    }
    // Gives the distinct key lengths in ascending order, so a lookup can try just the lengths that
    // occur: keys of 4, 2 and 2 units give 2 and 4.
    const auto lengthsOf = [](const QStringList& keys) {
        QList<qsizetype> lengths;
        for (const QString& key : keys) {
            if (!lengths.contains(key.size())) {
                lengths.append(key.size());
            }
        }
        std::sort(lengths.begin(), lengths.end());
        return lengths;
    };
    index.lengths = lengthsOf(index.wrong.keys());
    index.formLengths = lengthsOf(index.forms.keys());
    return index;
}

} // namespace ContextualCorrections
