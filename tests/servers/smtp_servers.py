"""Local SMTP peers for the mail tests, all on 127.0.0.1.

Run with Debian's /usr/bin/python3 (it has aiosmtpd):
    smtp_servers.py DIR
DIR must hold tls/server.pem and tls/server.key. Writes DIR/env once every
server listens, then serves until killed.

Servers:
  plain     AUTH PLAIN/LOGIN without TLS; login required
  starttls  STARTTLS with the test certificate; login after STARTTLS
  tls       TLS from the start (smtps) with the test certificate
  silent    accepts connections and never answers
  stall     an SMTP server that never answers after the message data
Every message received is saved in DIR/spool/<server>/ as a file: the lines
"MAIL FROM:<...>", one "RCPT TO:<...>" per recipient, "AUTH:yes" or "AUTH:no", a blank
line, then the message as received.
"""

import asyncio
import os
import socket
import ssl
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

USER = "tessaro-test"
PASSWORD = "pw-Ts7-local-only"
REFUSED_DOMAIN = "refused.test"

counter_lock = threading.Lock()
counter = [0]


def authenticator(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        ok = auth_data.login == USER.encode() and auth_data.password == PASSWORD.encode()
        return AuthResult(success=ok, handled=False)
    return AuthResult(success=False, handled=False)


class Saver:
    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().endswith("@" + REFUSED_DOMAIN):
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with counter_lock:
            counter[0] += 1
            number = counter[0]
        head = "MAIL FROM:<%s>\n" % envelope.mail_from
        for rcpt in envelope.rcpt_tos:
            head += "RCPT TO:<%s>\n" % rcpt
        head += "AUTH:%s\n\n" % ("yes" if session.authenticated else "no")
        name = "%d-%06d.msg" % (os.getpid(), number)
        temporary = os.path.join(self.folder, "." + name + ".tmp")
        with open(temporary, "wb") as out:
            out.write(head.encode("utf-8"))
            out.write(envelope.original_content or envelope.content)
        os.rename(temporary, os.path.join(self.folder, name))
        return "250 Message accepted for delivery"


class Stall(Saver):
    async def handle_DATA(self, server, session, envelope):
        await asyncio.sleep(3600)
        return "250 too late"


def bound_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    sock.setblocking(False)
    return sock


def closed_port():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return port


async def silent_client(reader, writer):
    try:
        await reader.read()  # hold the connection until the client goes
    finally:
        writer.close()


async def main(base):
    spool = os.path.join(base, "spool")
    tls_dir = os.path.join(base, "tls")
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(tls_dir, "server.pem"), os.path.join(tls_dir, "server.key"))

    loop = asyncio.get_running_loop()
    ports = {}

    def smtp_factory(handler, **kwargs):
        return lambda: SMTP(handler, hostname="tessaro-test.localhost", authenticator=authenticator,
                            auth_required=True, **kwargs)

    plain = Saver(os.path.join(spool, "plain"))
    sock = bound_socket()
    await loop.create_server(smtp_factory(plain, auth_require_tls=False), sock=sock)
    ports["PLAIN"] = sock.getsockname()[1]

    starttls = Saver(os.path.join(spool, "starttls"))
    sock = bound_socket()
    await loop.create_server(smtp_factory(starttls, tls_context=context, require_starttls=True,
                                          auth_require_tls=True), sock=sock)
    ports["STARTTLS"] = sock.getsockname()[1]

    implicit = Saver(os.path.join(spool, "tls"))
    sock = bound_socket()
    await loop.create_server(smtp_factory(implicit, auth_require_tls=False), sock=sock, ssl=context)
    ports["TLS"] = sock.getsockname()[1]

    sock = bound_socket()
    await asyncio.start_server(silent_client, sock=sock)
    ports["SILENT"] = sock.getsockname()[1]

    stall = Stall(os.path.join(spool, "stall"))
    sock = bound_socket()
    await loop.create_server(smtp_factory(stall, auth_require_tls=False), sock=sock)
    ports["STALL"] = sock.getsockname()[1]

    ports["CLOSED"] = closed_port()

    lines = ["TESSARO_SMTP_%s_PORT=%d" % (name, port) for name, port in sorted(ports.items())]
    lines += [
        "TESSARO_SMTP_SPOOL=%s" % spool,
        "TESSARO_SMTP_CA=%s" % os.path.join(tls_dir, "ca.pem"),
        "TESSARO_SMTP_USER=%s" % USER,
        "TESSARO_SMTP_PASS=%s" % PASSWORD,
        "TESSARO_SMTP_REFUSED_DOMAIN=%s" % REFUSED_DOMAIN,
    ]
    temporary = os.path.join(base, ".env.tmp")
    with open(temporary, "w") as out:
        out.write("\n".join(lines) + "\n")
    os.rename(temporary, os.path.join(base, "env"))
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(os.path.abspath(sys.argv[1])))
