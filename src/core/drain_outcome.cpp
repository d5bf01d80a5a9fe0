/*
 * Tests the record's flags in a fixed order and returns at the first match, so a finished drain
 * with both staged and quitWhenDrained set gives install, not quit.
 */
#include "core/drain_outcome.h"

namespace tallowbay {

DrainOutcome drainOutcome(const DrainRecord& record) {
    if (!record.draining || record.servicesLeft || record.installing)
        return DrainOutcome::none;
    if (record.terminating)
        return DrainOutcome::quit;
    if (record.rollbackWhenDrained)
        return DrainOutcome::rollBack;
    if (record.staged)
        return DrainOutcome::install;
    if (record.quitWhenDrained)
        return DrainOutcome::quit;
    if (record.settingsWhenDrained)
        return DrainOutcome::settings;
    return DrainOutcome::resume;
}

} // namespace tallowbay
