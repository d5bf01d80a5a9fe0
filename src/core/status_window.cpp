/*
 * Builds a window that shows a list of actions as a menu would, one row each. Entries before the
 * first separator become text lines; later ones become check boxes or buttons with their shortcut
 * beside them. The actions hold the state: each widget copies from its action at the start and
 * again on every changed signal, and a click only triggers the action. Presenting the window is
 * separate from building it and can be repeated.
 */
#include "core/status_window.h"

#include <QAction>
#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>

namespace tallowbay {
namespace {

QString keysText(const QAction* action) {
    return action->shortcut().toString(QKeySequence::NativeText);
}

// A line of text that shows the action's title.
QWidget* lineFor(QAction* action, QWidget* parent, bool first) {
    auto* label = new QLabel(action->text(), parent);
    label->setObjectName(action->objectName());
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (first) {
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
    }
    // The label is the connection's context object, so the connection ends with the label and the
    // captured pointer is not used after it.
    QObject::connect(action, &QAction::changed, label,
                     [label, action] { label->setText(action->text()); });
    return label;
}

// A check box that shows the action's check mark and triggers it when clicked; the mark is
// then whatever the action's handler left it at.
QWidget* checkBoxFor(QAction* action, QWidget* parent) {
    auto* box = new QCheckBox(parent);
    box->setObjectName(action->objectName());
    const auto sync = [box, action] {
        box->setText(action->text());
        box->setEnabled(action->isEnabled());
        box->setChecked(action->isChecked());
    };
    sync();
    QObject::connect(action, &QAction::changed, box, sync);
    // Connected to clicked rather than toggled, because sync calls setChecked, which emits toggled
    // but not clicked; a sync therefore never triggers the action again.
    QObject::connect(box, &QCheckBox::clicked, action, [action, sync] {
        action->trigger();
        // The click has already flipped the box. If the handler leaves the action's mark as it
        // was, the box would keep the wrong mark without this copy.
        sync();
    });
    return box;
}

QWidget* buttonFor(QAction* action, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(action->objectName());
    button->setAutoDefault(false);
    const auto sync = [button, action] {
        button->setText(action->text());
        button->setEnabled(action->isEnabled());
    };
    sync();
    QObject::connect(action, &QAction::changed, button, sync);
    QObject::connect(button, &QPushButton::clicked, action, [action] { action->trigger(); });
    return button;
}

} // namespace

StatusWindow::StatusWindow(const QList<QAction*>& entries) {
    setObjectName(QStringLiteral("statusWindow"));
    setWindowTitle(QStringLiteral("Tallowbay"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(16, 14, 16, 14);
    grid->setHorizontalSpacing(16);
    grid->setColumnMinimumWidth(0, 260);
    // Keeps the window at the layout's size hint, so it follows texts that grow or shrink and
    // cannot be resized by hand.
    grid->setSizeConstraint(QLayout::SetFixedSize);

    bool inLines = true;
    int row = 0;
    for (QAction* action : entries) {
        if (action->isSeparator()) {
            // From the first separator on, entries are controls; later separators only draw
            // another rule.
            inLines = false;
            auto* rule = new QFrame(this);
            rule->setFrameShape(QFrame::HLine);
            rule->setFrameShadow(QFrame::Sunken);
            grid->addWidget(rule, row++, 0, 1, 2);
            continue;
        }
        if (inLines) {
            // Only the very first entry can be bold: a separator in row 0 would already have ended
            // the text lines.
            grid->addWidget(lineFor(action, this, row == 0), row, 0, 1, 2);
            ++row;
            continue;
        }
        // The row is not advanced here, since the shortcut label goes into column 1 of the same
        // row.
        grid->addWidget(action->isCheckable() ? checkBoxFor(action, this) : buttonFor(action, this),
                        row, 0);
        auto* keys = new QLabel(keysText(action), this);
        keys->setObjectName(action->objectName() + QStringLiteral("Keys"));
        keys->setEnabled(false); // shown the way a menu shows its key equivalents
        QObject::connect(action, &QAction::changed, keys,
                         [keys, action] { keys->setText(keysText(action)); });
        grid->addWidget(keys, row++, 1, Qt::AlignRight | Qt::AlignVCenter);
        // The key equivalents work while this window has the keyboard, as they do from the
        // open menu.
        addAction(action);
    }
}

void StatusWindow::present() {
    // show() would leave a minimized window minimized, so that case needs showNormal().
    if (isMinimized())
        showNormal();
    else
        show();
    // A window that is already visible may lie behind others, and show() does not change that;
    // these two calls ask for it to come to the front and take the keyboard.
    raise();
    activateWindow();
}

} // namespace tallowbay
