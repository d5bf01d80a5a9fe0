#pragma once

#include "core/errors.h"
#include "core/release.h"
#include "update/downloads.h"

#include <QString>

#include <optional>

namespace tallowbay::test {

// How a stage ended: the staged bundle, or which error.
struct Staged {
    QString bundle;
    std::optional<UpdateError> updateError;
    QString platformError;
};

// Stages release through downloads with the built bundle's Resources, from a task on this
// thread, and waits for it with the event loop (at most two minutes, then the test ends).
Staged stage(Downloads& downloads, const Release& release);

// The verified release the channel publishes, waited for as stage waits (at most a minute).
Release manifestOf(Downloads& downloads);

} // namespace tallowbay::test
