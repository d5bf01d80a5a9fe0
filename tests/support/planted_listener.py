#!/usr/bin/python3
"""What another local user can put in the shared temporary folder to catch a victim's traffic.

Usage:
  planted_listener.py FOLDER SOCKET...
      creates FOLDER (open to everyone), then binds a Unix stream socket at each SOCKET (also
      open to everyone) and listens on all of them; prints "listening" once they all accept,
      and then one line "received SOCKET BYTES" (BYTES as a Python literal) for each connection,
      once its peer has sent a line, closed, or kept quiet for two seconds. Runs until killed.
"""

import os
import select
import socket
import sys


def main():
    folder, paths = sys.argv[1], sys.argv[2:]
    os.mkdir(folder)
    os.chmod(folder, 0o777)
    listeners = {}
    for path in paths:
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        os.chmod(path, 0o777)
        server.listen(16)
        listeners[server.fileno()] = (server, path)
    print("listening", flush=True)
    while True:
        ready, _, _ = select.select(list(listeners), [], [])
        for fd in ready:
            server, path = listeners[fd]
            connection, _ = server.accept()
            connection.settimeout(2)
            received = b""
            try:
                while not received.endswith(b"\n"):
                    chunk = connection.recv(64)
                    if not chunk:
                        break
                    received += chunk
            except OSError:
                pass
            connection.close()
            print("received", path, repr(received), flush=True)


if __name__ == "__main__":
    main()
