#pragma once

#include <QString>

namespace tallowbay {

// Exchanges two directory entries of one file system in a single atomic step: afterwards
// each path names what the other named, and no instant exists at which either is missing.
// Both must exist. Throws PlatformError (nothing changed) when the system refuses, also on
// a file system that cannot exchange.
void exchangeItems(const QString& first, const QString& second);

} // namespace tallowbay
