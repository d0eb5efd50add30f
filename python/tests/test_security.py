"""Security through the binding: the choice of types, the probe of a server's VeNCrypt sub-types,
and an X509None connection to a server speaking TLS (Python's ssl module, a certificate made
with certtool at test time)."""

import os
import shutil
import ssl
import struct
import subprocess
import tempfile
import unittest

import vncdrive
from rfb_peer import LoopbackPeer


class VeNCryptPeer(LoopbackPeer):
    """Offers VeNCrypt with the given sub-types. With a TLS context, accepts X509None and
    completes the handshake inside TLS for a 32x16 screen, then reads until the client leaves."""

    def __init__(self, subtypes, context=None):
        self.subtypes = subtypes
        self.context = context
        self.received = b""
        self.error = None
        super().__init__()
        self.sock.settimeout(10)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.thread.join(10)
        self.sock.close()

    def _read(self, conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError("client closed after %r" % (self.received + data))
            data += chunk
        self.received += data
        return data

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
            conn.settimeout(10)
            with conn:
                conn.sendall(b"RFB 003.008\n")
                self._read(conn, 12)
                conn.sendall(bytes([1, 19]))
                self._read(conn, 1)
                conn.sendall(bytes([0, 2]))
                self._read(conn, 2)
                conn.sendall(bytes([0, len(self.subtypes)]) +
                             b"".join(struct.pack(">I", t) for t in self.subtypes))
                if self.context is None:
                    conn.recv(1)  # the probe closes here
                    return
                self._read(conn, 4)
                conn.sendall(b"\x01")
                with self.context.wrap_socket(conn, server_side=True) as tls:
                    tls.sendall(struct.pack(">I", 0))
                    self._read(tls, 1)
                    name = b"tls peer"
                    tls.sendall(struct.pack(">HHBBBBHHHBBBxxxI", 32, 16, 32, 24, 0, 1, 255, 255,
                                            255, 16, 8, 0, len(name)) + name)
                    while tls.recv(4096):
                        pass
        except Exception as e:  # reported by the test
            self.error = e


def make_certificates(folder):
    """A CA and a server certificate for 127.0.0.1 it signed, with certtool; None without it."""
    if shutil.which("certtool") is None:
        return None

    # Not under the sanitizer runtime the binding's tests may preload: certtool was seen to hang
    # with it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}

    def run(*args):
        subprocess.run(["certtool"] + list(args), check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, timeout=60)

    path = lambda name: os.path.join(folder, name)  # noqa: E731
    with open(path("ca.tmpl"), "w") as f:
        f.write('cn = "binding CA"\nca\ncert_signing_key\nexpiration_days = 2\n')
    with open(path("server.tmpl"), "w") as f:
        f.write('cn = "localhost"\nip_address = "127.0.0.1"\ntls_www_server\nsigning_key\n'
                'expiration_days = 2\n')
    run("--generate-privkey", "--key-type=ecdsa", "--outfile", path("ca-key.pem"))
    run("--generate-self-signed", "--load-privkey", path("ca-key.pem"), "--template",
        path("ca.tmpl"), "--outfile", path("ca.pem"))
    run("--generate-privkey", "--key-type=ecdsa", "--outfile", path("key.pem"))
    run("--generate-certificate", "--load-privkey", path("key.pem"), "--load-ca-certificate",
        path("ca.pem"), "--load-ca-privkey", path("ca-key.pem"), "--template",
        path("server.tmpl"), "--outfile", path("cert.pem"))
    return path("ca.pem"), path("cert.pem"), path("key.pem")


class SecurityTests(unittest.TestCase):
    def test_types_are_chosen_in_order_and_checked(self):
        with vncdrive.Client() as client:
            self.assertEqual(client.security, ())
            client.set_security([vncdrive.SECURITY_X509_VNC, vncdrive.SECURITY_VNC_AUTH])
            self.assertEqual(client.security,
                             (vncdrive.SECURITY_X509_VNC, vncdrive.SECURITY_VNC_AUTH))
            with self.assertRaises(vncdrive.VncError) as caught:
                client.set_security([vncdrive.SECURITY_VENCRYPT])
            self.assertEqual(caught.exception.reason, "Invalid security types")
            client.set_security([])
            self.assertEqual(client.security, ())
            with self.assertRaises(vncdrive.VncError):
                client.set_credentials("u" * 1025)
            client.set_credentials("user", "password")
            client.set_tls_options(None, "host.example", allow_anonymous=True)

    def test_probe_lists_the_sub_types(self):
        with VeNCryptPeer([262, 261, 258]) as peer, vncdrive.Client() as client:
            info = client.probe_security("127.0.0.1", peer.port)
            self.assertEqual(info.security_types, (19,))
            self.assertEqual(info.vencrypt_version, (0, 2))
            self.assertEqual(info.vencrypt_subtypes, (262, 261, 258))
            self.assertEqual(info.vencrypt_subtype, 0)
            self.assertEqual(client.status, vncdrive.STATUS_DISCONNECTED)
        self.assertIsNone(peer.error)

    def test_x509_none_connects_through_tls(self):
        with tempfile.TemporaryDirectory() as folder:
            files = make_certificates(folder)
            if files is None:
                self.skipTest("certtool (gnutls-bin) is not installed")
            ca, cert, key = files
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            with VeNCryptPeer([260], context) as peer, vncdrive.Client() as client:
                client.set_security([vncdrive.SECURITY_X509_NONE])
                client.set_tls_options(ca)
                client.connect("127.0.0.1", peer.port)
                self.assertEqual(client.dimensions(), (32, 16))
                info = client.server_info()
                self.assertEqual(info.vencrypt_subtype, vncdrive.SECURITY_X509_NONE)
                self.assertIn("TLS1.", info.tls_session)
                self.assertEqual(info.desktop_name, "tls peer")
                client.disconnect()
            self.assertIsNone(peer.error)
            # Another authority's file: the certificate is refused, with the reason.
            other = os.path.join(folder, "other")
            os.mkdir(other)
            other_ca = make_certificates(other)[0]
            with VeNCryptPeer([260], context) as peer, vncdrive.Client() as client:
                client.set_security([vncdrive.SECURITY_X509_NONE])
                client.set_tls_options(other_ca)
                with self.assertRaises(vncdrive.VncError) as caught:
                    client.connect("127.0.0.1", peer.port)
                self.assertEqual(caught.exception.reason,
                                 "TLS certificate verification failed: unknown issuer")


if __name__ == "__main__":
    unittest.main()
