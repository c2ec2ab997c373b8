#!/usr/bin/env python3
"""A hostile stand-in for a PostgreSQL server, for the site record's tests: it speaks just
enough of the v3 protocol to do one wrong thing to every client that connects.

    fake_postgres.py MODE WHERE LOGFILE

MODE is one of
    cleartext   declines TLS and asks for the password in clear text; logs what it gets
    error       declines TLS and answers the login with an error full of terminal escapes
WHERE is tcp:PORTFILE (it listens on 127.0.0.1 at a port the system chooses, and writes
the port to PORTFILE once it listens) or unix:SOCKETPATH (READY is logged once it listens).
It serves until it is killed.
"""
import os
import socket
import struct
import sys

SSL_REQUEST = 80877103
GSSENC_REQUEST = 80877104
HOSTILE_MESSAGE = "\x1b]0;PWNED-TITLE\x07\x1b[2J\u202eevil"


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_startup(conn):
    """Answers TLS and GSS requests with 'N' until the startup message comes."""
    while True:
        length, code = struct.unpack("!II", read_exactly(conn, 8))
        rest = read_exactly(conn, length - 8)
        if code in (SSL_REQUEST, GSSENC_REQUEST):
            conn.sendall(b"N")
            continue
        return rest


def message(kind, payload):
    return kind + struct.pack("!I", len(payload) + 4) + payload


def error_response(text):
    fields = b""
    for code, value in ((b"S", "FATAL"), (b"V", "FATAL"), (b"C", "28000"), (b"M", text)):
        fields += code + value.encode("utf-8") + b"\0"
    return message(b"E", fields + b"\0")


def serve(mode, conn, log):
    read_startup(conn)
    if mode == "cleartext":
        conn.sendall(message(b"R", struct.pack("!I", 3)))
        kind = read_exactly(conn, 1)
        length = struct.unpack("!I", read_exactly(conn, 4))[0]
        payload = read_exactly(conn, length - 4)
        if kind == b"p":
            log.write("PASSWORD-RECEIVED " + payload.rstrip(b"\0").decode("utf-8", "replace") + "\n")
            log.flush()
        conn.sendall(error_response("password authentication failed"))
    else:
        conn.sendall(error_response(HOSTILE_MESSAGE))


def main():
    mode, where, log_file = sys.argv[1:4]
    kind, _, path = where.partition(":")
    if kind == "unix":
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        os.chmod(path, 0o777)
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    if kind != "unix":
        with open(path + ".tmp", "w") as f:
            f.write(str(listener.getsockname()[1]))
        os.rename(path + ".tmp", path)
    with open(log_file, "a") as log:
        log.write("READY\n")
        log.flush()
        while True:
            conn, _ = listener.accept()
            conn.settimeout(10)
            log.write("CONNECTED\n")
            log.flush()
            try:
                serve(mode, conn, log)
            except (EOFError, OSError):
                pass
            finally:
                conn.close()


if __name__ == "__main__":
    main()
