#!/usr/bin/python3
"""Restarts of the server while it holds connections, as a supervisor makes them.

    flock /tmp/pricelist-port-8000.lock bench/restart.py BINARY [NO_IO_URING] [HELD] [ROUNDS]

Starts BINARY (through NO_IO_URING when given, so on epoll; pass "-" for
none), has it hold HELD idle keep-alive connections (default 3000), each
answered once, then ends it with SIGKILL, reaps it and starts a new one at
once; the new one must listen and answer /list. ROUNDS times (default 10)
with SIGKILL, then as many with SIGTERM. A restart that fails (the new
process exits, or does not answer within 2 s) is counted, its standard error
kept, and the time until port 8000 could be bound measured from the reaping;
a new server is then started for the next round. Prints one line per signal:

    SIGKILL: 0 of 10 restarts failed (port taken for: -)
"""
import errno
import os
import selectors
import signal
import socket
import subprocess
import sys
import time

PORT = 8000
HELD_REQUEST = b"GET /price?item=socks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
LIST_REQUEST = b"GET /list HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def command(binary, launcher):
    return [launcher, binary] if launcher else [binary]


def answers_list(limit_s):
    """Whether a new client gets 200 for /list within limit_s."""
    give_up = time.monotonic() + limit_s
    while time.monotonic() < give_up:
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=1) as s:
                s.sendall(LIST_REQUEST)
                data = b""
                while chunk := s.recv(4096):
                    data += chunk
                return data.startswith(b"HTTP/1.1 200 ")
        except OSError:
            time.sleep(0.005)
    return False


def port_free():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", PORT))
        s.listen(1)
        return True
    except OSError as e:
        if e.errno != errno.EADDRINUSE:
            raise
        return False
    finally:
        s.close()


def start(binary, launcher):
    """A new server, and whether it answered /list; None when it exited."""
    server = subprocess.Popen(command(binary, launcher), stderr=subprocess.PIPE)
    give_up = time.monotonic() + 2
    while time.monotonic() < give_up:
        if server.poll() is not None:
            return server, False
        if answers_list(0.05):
            return server, True
    return server, False


def hold(count):
    """count connections, each answered once and then left open and idle."""
    sockets = []
    selector = selectors.DefaultSelector()
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.sendall(HELD_REQUEST)
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ)
        sockets.append(s)
    waiting = count
    give_up = time.monotonic() + 20
    while waiting and time.monotonic() < give_up:
        for key, _ in selector.select(1):
            key.fileobj.recv(4096)  # one short answer each
            selector.unregister(key.fileobj)
            waiting -= 1
    selector.close()
    if waiting:
        sys.exit(f"{waiting} of {count} held connections got no answer")
    return sockets


def rounds(binary, launcher, held, count, sig):
    failures = []
    server, ok = start(binary, launcher)
    if not ok:
        sys.exit("the first server does not answer: " + server.stderr.read().decode(errors="replace"))
    for _ in range(count):
        sockets = hold(held)
        server.send_signal(sig)
        server.wait()  # reaped
        reaped = time.monotonic()
        server.stderr.close()
        server, ok = start(binary, launcher)
        if not ok:
            if server.poll() is None:
                server.kill()
                server.wait()
            line = server.stderr.read().decode(errors="replace").strip()
            server.stderr.close()
            while not port_free() and time.monotonic() < reaped + 5:
                time.sleep(0.001)
            failures.append((line, (time.monotonic() - reaped) * 1000))
            server, ok = start(binary, launcher)
            if not ok:
                sys.exit("no server after a failed restart")
        for s in sockets:
            s.close()
    server.kill()
    server.wait()
    server.stderr.close()
    return failures


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    launcher = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] != "-" else None
    held = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    if not port_free():
        sys.exit("port 8000 is busy")
    for sig in (signal.SIGKILL, signal.SIGTERM):
        failures = rounds(binary, launcher, held, count, sig)
        taken = ", ".join(f"{ms:.0f} ms" for _, ms in failures) or "-"
        print(f"{sig.name}: {len(failures)} of {count} restarts failed (port taken for: {taken})")
        for line, _ in failures[:1]:
            print(f"  {line}")


if __name__ == "__main__":
    main()
