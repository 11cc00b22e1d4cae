#!/usr/bin/env python3
"""A child server that misbehaves on purpose, for bench/outside_edges.sh.

It speaks just enough of the machine API and the push channel for a parent
to follow it: every POST is answered, the state log and the start are
answered with a body of ANSWER_MIB MiB (the start with START_STATUS), and
a WebSocket link gets an Online state push every second. On SIGUSR1 the
newest link gets one text message of PUSH_MIB MiB; on SIGUSR2 it gets
continuation frames of 1 MiB without an end, until the link is cut.
Usage: hostile_child.py port answer_mib start_status push_mib
"""
import base64
import hashlib
import signal
import socket
import struct
import sys
import threading
import time

port = int(sys.argv[1])
answer_mib = int(sys.argv[2])
start_status = int(sys.argv[3])
push_mib = int(sys.argv[4])
MIB = 1 << 20
chunk = b"x" * MIB

state = ('{"dp":null,"socket_state":{"status_code":1,"system_metrics":null},'
         '"log":null,"servers_status":null}').encode()

links = []
links_lock = threading.Lock()
pending = []  # what the signal handlers asked for, done by the pusher


def frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


def send_big(conn, status, mib):
    conn.sendall(f"HTTP/1.1 {status} X\r\nContent-Length: {mib * MIB}\r\n"
                 f"Connection: close\r\n\r\n".encode())
    for _ in range(mib):
        conn.sendall(chunk)


def serve(conn):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            got = conn.recv(65536)
            if not got:
                return
            data += got
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        length = int(headers.get("content-length", "0"))
        while len(rest) < length:
            got = conn.recv(65536)
            if not got:
                return
            rest += got
        if headers.get("upgrade", "").lower() == "websocket":
            key = headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
            accept = base64.b64encode(hashlib.sha1(key.encode()).digest()).decode()
            conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                          "\r\n\r\n").encode())
            with links_lock:
                links.append(conn)
            # Reads what the parent sends until it closes; a close frame
            # ends the link from this side too.
            while True:
                got = conn.recv(65536)
                if not got or (got[0] & 0x0F) == 0x8:
                    break
            with links_lock:
                if conn in links:
                    links.remove(conn)
            return
        if target.startswith("/api/v1/servers/0/logs"):
            send_big(conn, 200, answer_mib)
        elif method == "POST" and target.rstrip("/") == "/api/v1/zonds/processes":
            send_big(conn, start_status, answer_mib)
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")
    except OSError:
        pass
    finally:
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()


def pusher():
    while True:
        time.sleep(1)
        with links_lock:
            current = list(links)
            asked = list(pending)
            pending.clear()
        for conn in current:
            try:
                conn.sendall(frame(0x1, state))
            except OSError:
                pass
        if not current:
            continue
        conn = current[-1]
        for what in asked:
            try:
                if what == "push":
                    conn.sendall(frame(0x1, b" " * (push_mib * MIB)))
                else:
                    conn.sendall(frame(0x1, chunk, False))
                    while True:
                        conn.sendall(frame(0x0, chunk, False))
            except OSError:
                pass


signal.signal(signal.SIGUSR1, lambda *_: pending.append("push"))
signal.signal(signal.SIGUSR2, lambda *_: pending.append("endless"))
threading.Thread(target=pusher, daemon=True).start()
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(64)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
