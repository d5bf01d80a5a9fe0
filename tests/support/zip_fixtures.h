#pragma once

#include <QString>

namespace tallowbay::test {

// The archive of the named case of tests/support/zip_fixtures.py, written into folder; the
// test stops at once when the script fails.
QString zipFixture(const QString& folder, const QString& name);

} // namespace tallowbay::test
