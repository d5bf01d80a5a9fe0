#pragma once

#include <QString>

namespace tallowbay {

// How far confineWrites could confine this process.
enum class WriteConfinement {
    confined,   // writes are limited to the one path given (or to none)
    unsupported // the system offers no way to limit them; only new privileges are barred
};

// Confines this process for good, for a short-lived program that handles what a server sent:
// it can never gain privileges again (no set-id or file capabilities through exec), and,
// where the system allows it, it can from now on create, write, truncate, rename or remove
// nothing in the file system except writable: an existing file (written and truncated in
// place) or a folder (anything beneath it). An empty writable allows no writes at all.
// Reading is not limited. Throws PlatformError when the system refuses a step it offers.
WriteConfinement confineWrites(const QString& writable);

} // namespace tallowbay
