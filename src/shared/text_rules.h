#pragma once

#include <QString>

namespace tallowbay {

// Removes Unicode white space and line breaks from both ends of text; inner characters stay.
// Unlike QString::trimmed() it also removes U+200B ZERO WIDTH SPACE, which the platform's
// white-space set counts as a space.
QString trimmedText(const QString& text);

// The number of user-perceived characters (extended grapheme clusters) in text: a letter
// with combining marks, a flag or an emoji sequence joined by U+200D each count once.
qsizetype userPerceivedLength(const QString& text);

} // namespace tallowbay
