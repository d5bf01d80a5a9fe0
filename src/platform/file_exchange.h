#pragma once

#include <QString>

namespace tallowbay {

// Exchanges two directory entries of one file system in a single atomic step: afterwards
// each path names what the other named, and no instant exists at which either is missing.
// Both must exist. Throws ExchangeUnsupported (nothing changed) on a file system that cannot
// exchange, PlatformError (nothing changed) for every other refusal.
void exchangeItems(const QString& first, const QString& second);

} // namespace tallowbay
