"""The server's side of an RFB 3.8 handshake with security None, for the tests' scripted peers."""

import struct

PIXEL_FORMAT = bytes([32, 24, 0, 1]) + struct.pack(">HHHBBB", 255, 255, 255, 16, 8, 0) + bytes(3)


def read_exact(conn, n):
    """n bytes from the client; EOFError when it closes first."""
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise EOFError("client closed after %d of %d bytes" % (len(data), n))
        data += piece
    return data


def serve_handshake(conn, width, height, name):
    """Greets, offers None, reads the client's answers and sends ServerInit (name: bytes)."""
    conn.sendall(b"RFB 003.008\n")
    read_exact(conn, 12)
    conn.sendall(bytes([1, 1]))
    read_exact(conn, 1)
    conn.sendall(bytes(4))
    read_exact(conn, 1)
    conn.sendall(struct.pack(">HH", width, height) + PIXEL_FORMAT + struct.pack(">I", len(name)) +
                 name)
