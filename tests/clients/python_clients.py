"""Asks a running pricelist server questions through Python's own HTTP
clients, http.client and urllib, and checks the exact answers.

Usage: python_clients.py [base-url]   (default http://127.0.0.1:8000)

Prints one line per check, "ok - name" or "not ok - name: why", and exits 1
when any check failed.
"""

import http.client
import sys
import urllib.error
import urllib.parse
import urllib.request

BASE = sys.argv[1] if len(sys.argv) > 1 else "http://127.0.0.1:8000"
HOST = urllib.parse.urlsplit(BASE).hostname
PORT = urllib.parse.urlsplit(BASE).port
TEXT = "text/plain; charset=utf-8"
# Either order: the list comes in no fixed order.
LIST_BODIES = frozenset({b"shoes: $50.00\nsocks: $5.00\n", b"socks: $5.00\nshoes: $50.00\n"})

failures = 0


def check(name, got, want):
    """Reports whether got equals want, or is one of want for a frozenset."""
    global failures
    good = got in want if isinstance(want, frozenset) else got == want
    if good:
        print(f"ok - {name}")
    else:
        failures += 1
        print(f"not ok - {name}: got {got!r}, want {want!r}")


def answer(response):
    """The parts of an http.client answer that the checks compare."""
    return response.status, response.getheader("Content-Type"), response.read()


def http_client_keep_alive():
    """Several requests, POSTs with bodies among them, on one connection."""
    conn = http.client.HTTPConnection(HOST, PORT, timeout=10)
    try:
        conn.request("GET", "/list")
        status, content_type, body = answer(conn.getresponse())
        check("http.client GET /list", (status, content_type), (200, TEXT))
        check("http.client GET /list body", body, LIST_BODIES)
        first_socket = conn.sock
        local_address = conn.sock.getsockname()

        cases = [
            ("GET", "/price?item=socks", None, 200, b"$5.00\n"),
            ("POST", "/price?item=shoes", b"item=socks", 200, b"$50.00\n"),
            # The body is never read for the answer, but the connection
            # must still find the next request after it.
            ("POST", "/price?item=hat", b"x" * 65536, 404, b'no such item: "hat"\n'),
            ("PUT", "/price?item=socks", b"shoes", 200, b"$5.00\n"),
            ("GET", "/price?item=caf%C3%A9", None, 404, 'no such item: "café"\n'.encode()),
            ("GET", "/price", None, 404, b'no such item: ""\n'),
            ("GET", "/nothing/here?x=1", None, 404, b"no such page: /nothing/here?x=1\n"),
        ]
        for method, target, body, want_status, want_body in cases:
            headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
            conn.request(method, target, body=body, headers=headers)
            got = answer(conn.getresponse())
            check(f"http.client {method} {target}", got, (want_status, TEXT, want_body))

        conn.request("HEAD", "/price?item=socks")
        response = conn.getresponse()
        check("http.client HEAD /price?item=socks",
              (response.status, response.getheader("Content-Length"), response.read()), (200, "6", b""))

        # http.client reconnects silently when the server has closed: the
        # same socket with the same local address proves one connection.
        check("http.client kept one connection",
              (conn.sock is first_socket, conn.sock.getsockname() if conn.sock else None),
              (True, local_address))
    finally:
        conn.close()


def urllib_get(url, data=None):
    """Status, content type, charset and body, from an answer or an HTTPError."""
    try:
        with urllib.request.urlopen(url, data=data, timeout=10) as response:
            return (response.status, response.headers.get_content_type(),
                    response.headers.get_content_charset(), response.read())
    except urllib.error.HTTPError as error:
        with error:
            return (error.code, error.headers.get_content_type(), error.headers.get_content_charset(),
                    error.read())


def urllib_requests():
    query = urllib.parse.urlencode
    cases = [
        ("/list", None, 200, LIST_BODIES),
        ("/price?" + query({"item": "socks"}), None, 200, b"$5.00\n"),
        ("/price?item=so%63ks", None, 200, b"$5.00\n"),
        # urlencode writes the space as "+" and the accent as %C3%A9.
        ("/price?" + query({"item": "a b"}), None, 404, b'no such item: "a b"\n'),
        ("/price?" + query({"item": "café"}), None, 404, 'no such item: "café"\n'.encode()),
        ("/price?item=socks&item=hat", None, 200, b"$5.00\n"),
        # With data, urllib sends a POST; the method does not matter.
        ("/price?item=shoes", query({"item": "socks"}).encode(), 200, b"$50.00\n"),
        ("/list", b"anything", 200, LIST_BODIES),
    ]
    for target, data, want_status, want_body in cases:
        status, content_type, charset, body = urllib_get(BASE + target, data)
        name = f"urllib {'POST' if data else 'GET'} {target}"
        check(name, (status, content_type, charset), (want_status, "text/plain", "utf-8"))
        check(name + " body", body, want_body)
    # The charset is right: the body decodes to the name with its accent.
    status, _, charset, body = urllib_get(BASE + "/price?item=caf%C3%A9")
    check("urllib body decoded with its charset", body.decode(charset), 'no such item: "café"\n')


def main():
    global failures
    for group in (http_client_keep_alive, urllib_requests):
        try:
            group()
        except Exception as error:  # a client that fails outright fails its group
            failures += 1
            print(f"not ok - {group.__name__}: {type(error).__name__}: {error}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
