#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace tallowbay {

// Ties a top-level widget (which has no parent to delete it) to the life of a QObject: the
// widget is deleted together with owner, unless it is gone already. Returns widget.
template <class W> W* keepWith(W* widget, QObject* owner);

namespace detail {
class WidgetKeeper final : public QObject {
public:
    WidgetKeeper(QWidget* widget, QObject* owner) : QObject(owner), widget_(widget) {}
    ~WidgetKeeper() override { delete widget_.data(); }

private:
    QPointer<QWidget> widget_;
};
} // namespace detail

template <class W> W* keepWith(W* widget, QObject* owner) {
    new detail::WidgetKeeper(widget, owner);
    return widget;
}

} // namespace tallowbay
