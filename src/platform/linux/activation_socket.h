#pragma once

#include <QByteArray>

#include <chrono>
#include <optional>
#include <sys/un.h>

// Both ends of the activation socket: the Unix stream socket at a path on which the running
// copy of the agent listens and a later copy delivers one line.
namespace tallowbay {

// The one message of the activation protocol.
inline constexpr char activationMessage[] = "activate\n";

// The socket address of path; none when the path does not fit one.
std::optional<sockaddr_un> socketAddress(const QByteArray& path);

// Connects to the socket at path and writes the activation message, all within budget. A
// socket that is missing, or refuses (the one left by a copy that crashed), is tried again
// after short pauses: the running copy may be about to listen. False when the message could
// not be delivered. Blocking, with no event loop; the kernel completes the connection even
// before the other side accepts it.
bool deliverActivation(const QByteArray& path, std::chrono::milliseconds budget);

} // namespace tallowbay
