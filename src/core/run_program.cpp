/*
 * Translates the outcome reported by the platform's program runner into exceptions: it fills a
 * ProgramLaunch, hands it to runProgram with the deadline, and returns normally only for exit
 * status 0.
 */
#include "core/run_program.h"

#include "core/errors.h"
#include "platform/platform_error.h"
#include "platform/program_runner.h"

namespace tallowbay {

void run(const QString& executable, const QStringList& arguments,
         const std::optional<Environment>& environment, std::chrono::milliseconds deadline) {
    ProgramLaunch launch{executable, arguments, std::nullopt, {}};
    if (environment)
        launch.environment = environmentEntries(*environment);
    const ProgramRun result = runProgram(launch, deadline);
    switch (result.outcome) {
    case ProgramRun::Outcome::couldNotStart:
        throw PlatformError(result.failure.toStdString());
    case ProgramRun::Outcome::deadlinePassed:
    case ProgramRun::Outcome::ended:
        throw UpdateError(UpdateError::unavailable);
    case ProgramRun::Outcome::outputTooLarge: // not asked for: output is discarded
    case ProgramRun::Outcome::exited:
        // The outcome is tested first because two labels lead here: outputTooLarge throws whatever
        // exitStatus holds, exited only for a status other than 0.
        if (result.outcome != ProgramRun::Outcome::exited || result.exitStatus != 0)
            throw UpdateError(UpdateError::invalidApp);
        return;
    }
}

} // namespace tallowbay
