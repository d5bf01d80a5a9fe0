#pragma once

#include <QList>
#include <QWidget>

class QAction;

namespace tallowbay {

// Where the desktop has no tray, this window stands in for the status item: titled
// "Tallowbay", it carries the status menu's entries in the menu's order. It is built from the
// menu's own actions, so texts, enabled states, key equivalents and the check mark follow them:
// the entries before the first separator become lines of text (the version, the status line,
// the update line), each separator a rule, a checkable action a check box and every other
// action a button with its key equivalent beside it. Each row carries its action's
// objectName. Closing the window hides it; the agent runs on.
class StatusWindow final : public QWidget {
public:
    explicit StatusWindow(const QList<QAction*>& entries);

    // Shows the window and brings it to the front.
    void present();
};

} // namespace tallowbay
