#pragma once

#include <QString>

#include <optional>

// A swap of the installed bundle cut short between its two renames (on a file system that
// cannot exchange atomically, the updater or a rollback was killed there): nothing lies at the
// installed path, and the two bundles lie beside it under the previous and incoming names.
namespace tallowbay {

class ProcessControl;

// What a start sees beside an installed path that holds nothing.
struct CutSwapView {
    std::optional<QString> previousVersion; // a whole bundle of this application there: its version
    std::optional<QString> incomingVersion;
    QString attemptVersion; // the version update-attempt.json names ("" for none)
    QString blockedVersion; // the version update-blocked.json names ("" for none)
};

enum class CutSwapChoice { nothing, previous, incoming };

// Which bundle belongs at the installed path. The hand-over receipt is written before the
// renames and removed after them, so while it names a version that is not blocked, that
// version was being put in place and its bundle goes back: its probation decides next. A
// blocked version was being taken out again (its probation failed), and so was any swap
// without a receipt: then the previous bundle, the one installed before, goes back. A single
// whole bundle goes back whichever it is.
CutSwapChoice cutSwapChoice(const CutSwapView& view);

// When nothing lies at target but a whole bundle of the application with this identifier lies
// beside it under the previous or incoming name, renames the one cutSwapChoice picks to target.
// True when it put one back. Never throws: what cannot be put back stays, and is logged.
bool restoreCutSwap(const QString& target, const QString& identifier) noexcept;

// The start of an agent: the installed path that update-attempt.json names, restored by
// restoreCutSwap unless an updater runs (its swap is its own to finish). The path when a
// bundle was put back there.
std::optional<QString> restoreCutSwapAtStart(const ProcessControl& processes,
                                             const QString& identifier) noexcept;

} // namespace tallowbay
