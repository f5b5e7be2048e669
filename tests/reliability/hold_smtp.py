"""A local SMTP server for the killed-run cases of the reliability suite.

    /usr/bin/python3 hold_smtp.py DIR [HOLD_AT]

Listens on 127.0.0.1 (a free port, written to DIR/port once it listens) and
takes mail without a login. Each message it accepts is saved as
DIR/spool/NNNNNN.msg (numbered from 1 in the order received): one line
"RCPT TO:<...>" per recipient, a blank line, then the message. With HOLD_AT=n
the n-th message is saved and then never answered: its client waits for a
reply that does not come, at the moment the server has taken its message and
it does not know, until the client is killed. Serves until killed.
"""

import asyncio
import os
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult


class Spool:
    def __init__(self, folder, hold_at):
        self.folder = folder
        self.hold_at = hold_at
        self.count = 0
        os.makedirs(folder, exist_ok=True)

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        number = self.count
        head = "".join("RCPT TO:<%s>\n" % rcpt for rcpt in envelope.rcpt_tos) + "\n"
        name = "%06d.msg" % number
        temporary = os.path.join(self.folder, "." + name + ".tmp")
        with open(temporary, "wb") as out:
            out.write(head.encode("utf-8"))
            out.write(envelope.original_content or envelope.content)
        os.rename(temporary, os.path.join(self.folder, name))
        if number == self.hold_at:
            await asyncio.sleep(3600)
        return "250 Message accepted for delivery"


def anyone(server, session, envelope, mechanism, auth_data):
    return AuthResult(success=True, handled=False)


async def main(base, hold_at):
    spool = Spool(os.path.join(base, "spool"), hold_at)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(spool, hostname="tessaro-hold.localhost", authenticator=anyone,
                     auth_required=False, auth_require_tls=False),
        host="127.0.0.1", port=0)
    port = server.sockets[0].getsockname()[1]
    temporary = os.path.join(base, ".port.tmp")
    with open(temporary, "w") as out:
        out.write("%d\n" % port)
    os.rename(temporary, os.path.join(base, "port"))
    await asyncio.Event().wait()


if __name__ == "__main__":
    warnings.simplefilter("ignore")
    asyncio.run(main(os.path.abspath(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 0))
