#pragma once

#include <QByteArray>
#include <QString>

// Overwriting the buffers that held a secret (the admin password) once it is no longer
// needed, so that a memory dump of the agent does not show it. Qt frees a buffer without
// clearing it, and every copy or detach makes another buffer: the secret's text is therefore
// built once into a buffer of our own and wiped in place.
namespace tallowbay {

// Fills the whole allocation of text (its spare capacity included) with zeros, in place and
// without detaching, then empties text. Every QString that shares the buffer loses the content
// too; text without a buffer of its own (empty, or a literal) is only emptied.
void wipe(QString& text) noexcept;
// The same for bytes.
void wipe(QByteArray& bytes) noexcept;

} // namespace tallowbay
