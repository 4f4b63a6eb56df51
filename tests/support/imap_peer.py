#!/usr/bin/env python3
"""An IMAP client for the tests that shares no code with Ostrel: Python's
imaplib against 127.0.0.1:143 (or IMAP_PEER_HOST) as alice/secret, over
STARTTLS when the server offers it.

    imap_peer.py wait-login SECONDS     wait at most SECONDS until a login as
                                        the user "probe" (password "probe") works
    imap_peer.py fill COUNT BIG_BYTES   append a fixed mix of messages to INBOX
    imap_peer.py append FILE [MAILBOX]  append one message
    imap_peer.py dump DIR               write every INBOX message as DIR/UID
    imap_peer.py delete-flag UID        flag one INBOX message deleted
    imap_peer.py search CRITERIA        print the UIDs of INBOX that CRITERIA find
    imap_peer.py expunge UIDS           remove the INBOX messages UIDS for good
    imap_peer.py list                   print the LIST data, one per line
    imap_peer.py lsub                   print the LSUB data, one per line
    imap_peer.py create NAME            create a mailbox (NAME sent as given)
"""
import base64
import imaplib
import os
import random
import re
import ssl
import sys
import time


def connect(user="alice", password="secret", timeout=None):
    server = imaplib.IMAP4(os.environ.get("IMAP_PEER_HOST", "127.0.0.1"), 143, timeout=timeout)
    if "STARTTLS" in server.capabilities:
        server.starttls(ssl.create_default_context())
    server.login(user, password)
    return server


def wait_login(seconds):
    """Dovecot answers on its port before it can check a password, and a
    server that cannot read its password file answers every login with a
    temporary failure; only a login that works shows it ready. The probe
    user keeps these logins out of alice's."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            connect("probe", "probe", timeout=5).logout()
            return
        except (OSError, imaplib.IMAP4.error) as error:
            if time.monotonic() >= deadline:
                sys.exit(f"imap_peer: no login worked within {seconds:g} s: {error}")
        time.sleep(0.1)


def check(result):
    status, data = result
    if status != "OK":
        sys.exit(f"imap_peer: {status} {data!r}")
    return data


def message(index, rng, size=0):
    """A deterministic message: plain, eight-bit or with an attachment."""
    kind = index % 3
    head = (f"From: Sender {index} <sender{index}@example.org>\r\n"
            f"To: alice@example.org\r\n"
            f"Subject: Test message {index}\r\n"
            f"Message-ID: <{index}@ostrel.test>\r\n"
            f"MIME-Version: 1.0\r\n")
    if kind == 0 and not size:
        body = "".join(f"Line {n} of a plain message.\r\n" for n in range(rng.randint(1, 400)))
        return (head + "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + body).encode()
    if kind == 1 and not size:
        body = "Gr\xfc\xdfe aus K\xf6ln, caf\xe9 cr\xe8me, \xa3 and \xe9t\xe9.\r\n" * rng.randint(1, 200)
        return (head.encode() + b"Content-Type: text/plain; charset=iso-8859-1\r\n"
                b"Content-Transfer-Encoding: 8bit\r\n\r\n" + body.encode("latin-1"))
    payload = rng.randbytes(size or rng.randint(1000, 200000))
    encoded = base64.encodebytes(payload).replace(b"\n", b"\r\n")
    return (head.encode() + b"Content-Type: multipart/mixed; boundary=\"b0und\"\r\n\r\n"
            b"--b0und\r\nContent-Type: text/plain\r\n\r\nSee the attachment.\r\n"
            b"--b0und\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" + encoded + b"--b0und--\r\n")


def fill(count, big):
    rng = random.Random(1701)
    server = connect()
    for index in range(count):
        check(server.append("INBOX", None, None, message(index, rng)))
    if big:
        check(server.append("INBOX", None, None, message(count, rng, size=big)))
    server.logout()


def quoted(name):
    """imaplib sends mailbox names as they are given."""
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def append(path, mailbox="INBOX"):
    server = connect()
    with open(path, "rb") as file:
        check(server.append(quoted(mailbox), None, None, file.read()))
    server.logout()


def dump(directory):
    server = connect()
    check(server.select("INBOX", readonly=True))
    data = check(server.uid("FETCH", "1:*", "(UID RFC822)"))
    for item in data:
        if isinstance(item, tuple):
            uid = re.search(rb"UID (\d+)", item[0]).group(1).decode()
            with open(os.path.join(directory, uid), "wb") as file:
                file.write(item[1])
    server.logout()


def delete_flag(uid):
    server = connect()
    check(server.select("INBOX"))
    check(server.uid("STORE", uid, "+FLAGS", "(\\Deleted)"))
    server.logout()


def expunge(uids):
    """Another client removes the messages uids (a UID set) for good."""
    server = connect()
    check(server.select("INBOX"))
    check(server.uid("STORE", uids, "+FLAGS", "(\\Deleted)"))
    check(server.expunge())
    server.logout()


def search(criteria):
    """Prints the UIDs of INBOX that criteria find, read-only, one line."""
    server = connect()
    check(server.select("INBOX", readonly=True))
    print(" ".join(uid.decode() for uid in check(server.uid("SEARCH", criteria))[0].split()))
    server.logout()


def listing(command):
    server = connect()
    for line in check(getattr(server, command)()):
        print(line.decode())
    server.logout()


def create(name):
    server = connect()
    check(server.create(name))
    server.logout()


def main(args):
    command = args[0]
    if command == "wait-login":
        wait_login(float(args[1]))
    elif command == "fill":
        fill(int(args[1]), int(args[2]))
    elif command == "append":
        append(*args[1:])
    elif command == "dump":
        dump(args[1])
    elif command == "delete-flag":
        delete_flag(args[1])
    elif command == "expunge":
        expunge(args[1])
    elif command == "search":
        search(args[1])
    elif command in ("list", "lsub"):
        listing(command)
    elif command == "create":
        create(args[1])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
