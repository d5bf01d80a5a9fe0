#include "shared/text_rules.h"

#include <QTextBoundaryFinder>

namespace tallowbay {
namespace {

bool isTrimmed(QChar c) {
    // QChar::isSpace covers the separators (Zs, Zl, Zp), U+0009 to U+000D and U+0085.
    return c.isSpace() || c == QChar(0x200B);
}

} // namespace

QString trimmedText(const QString& text) {
    // No white space lies outside the Basic Multilingual Plane, so a surrogate is never
    // removed and a pair is never split.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmed(text.at(begin)))
        ++begin;
    while (end > begin && isTrimmed(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

qsizetype userPerceivedLength(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

} // namespace tallowbay
