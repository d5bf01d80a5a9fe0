#pragma once

#include <QObject>

namespace tallowbay {

// HTTP client for the update channel's manifest and release archives. Its operations arrive
// with the update download work; the agent owns one from the start.
class Downloads : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
};

} // namespace tallowbay
