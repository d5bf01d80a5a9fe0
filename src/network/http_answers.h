#pragma once

#include <QNetworkReply>

namespace tallowbay {

// Whether a finished reply failed in transport (connection, TLS, time-out, a body cut short)
// rather than being answered. Qt reports HTTP error statuses as reply errors too; those are
// answers, whose status the caller judges.
inline bool isTransportError(QNetworkReply::NetworkError error) {
    if (error == QNetworkReply::NoError)
        return false;
    const int code = static_cast<int>(error);
    const bool httpStatus = (code >= 201 && code <= 299) || (code >= 401 && code <= 499);
    return !httpStatus;
}

} // namespace tallowbay
