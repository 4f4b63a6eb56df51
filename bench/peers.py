#!/usr/bin/env python3
"""The bench's Python peers of ostrel, each storing INBOX of HOST:143 as
DIR/message<UID>, skipping files that exist, never flushing to disk, over
STARTTLS when the server offers it (trusting what SSL_CERT_FILE names):

    peers.py pattern HOST USER PASSWORD DIR [ITEM]    ostrel's commands, one at a time
    peers.py pipelined HOST USER PASSWORD DIR [ITEM]  its UID FETCH commands in flight

ITEM is what UID FETCH asks for, as ostrel does: BODY.PEEK[] unless given
(RFC822, say, which also sets \\Seen).
"""
import imaplib
import os
import re
import socket
import ssl
import sys

# UID FETCH commands in flight at once in the pipelined peer: far more than
# a link of 100 Mbit/s and 20 ms holds. One thread sends and reads, since a
# TLS socket cannot do both at once from two; the batches are small enough
# that sending never waits on the server, which may be waiting on the reader.
WINDOW = 256
ITEM = "BODY.PEEK[]"


def check(result):
	status, data = result
	if status != "OK":
		sys.exit(f"IMAP: {status} {data!r}")
	return data


def missing(directory, uids):
	return [uid for uid in uids if not os.path.exists(os.path.join(directory, f"message{uid}"))]


def store(directory, uid, data):
	with open(os.path.join(directory, f"message{uid}"), "wb") as file:
		file.write(data)


def connect(host, user, password):
	server = imaplib.IMAP4(host, 143)
	if "STARTTLS" in server.capabilities:
		check(server.starttls(ssl.create_default_context()))
	check(server.login(user, password))
	return server


def pattern(host, user, password, directory, item=ITEM):
	"""Two connections as ostrel makes them: CAPABILITY and LOGIN on the first,
	then on the second CAPABILITY, LOGIN, SELECT, two UID SEARCH ALL, one
	UID FETCH of item per new message, CLOSE, LOGOUT; LOGOUT on the first."""
	control = connect(host, user, password)
	mailbox = connect(host, user, password)
	check(mailbox.select('"INBOX"'))
	check(mailbox.uid("SEARCH", "ALL"))
	uids = check(mailbox.uid("SEARCH", "ALL"))[0].split()
	for uid in missing(directory, [int(uid) for uid in uids]):
		data = check(mailbox.uid("FETCH", str(uid), item))
		store(directory, uid, next(part[1] for part in data if isinstance(part, tuple)))
	check(mailbox.close())
	mailbox.logout()
	control.logout()


class Wire:
	"""A bare IMAP connection: tagged commands out, lines and literals in;
	TLS first when the greeting offers STARTTLS."""

	def __init__(self, host):
		self.socket = socket.create_connection((host, 143))
		self.reader = self.socket.makefile("rb", buffering=1 << 20)
		if b"STARTTLS" in self.line():
			self.command("s", "STARTTLS")
			self.socket = ssl.create_default_context().wrap_socket(self.socket, server_hostname=host)
			self.reader = self.socket.makefile("rb", buffering=1 << 20)

	def line(self):
		line = self.reader.readline()
		if not line:
			sys.exit("peers: the server closed the connection")
		return line

	def command(self, tag, text):
		"""Sends one command; returns its untagged lines once it completed OK."""
		self.socket.sendall(f"{tag} {text}\r\n".encode())
		lines = []
		while not (line := self.line()).startswith(tag.encode() + b" "):
			lines.append(line)
		if not line.startswith(tag.encode() + b" OK"):
			sys.exit(f"peers: {line!r}")
		return lines


LITERAL = re.compile(rb"\{(\d+)\}\r\n$")
UID = re.compile(rb"[( ]UID (\d+)")


def pipelined(host, user, password, directory, item=ITEM):
	"""One connection; up to WINDOW UID FETCHes in flight while the answers
	are read and written out. Dovecot works on several commands at once, so
	a literal belongs to the UID its response names."""
	wire = Wire(host)
	wire.command("a1", f"LOGIN {user} {password}")
	wire.command("a2", 'SELECT "INBOX"')
	hits = b"".join(wire.command("a3", "UID SEARCH ALL")).split()[2:]
	uids = missing(directory, [int(uid) for uid in hits])
	sent = done = 0
	while done < len(uids):
		if sent - done <= WINDOW // 2 and sent < len(uids):
			batch = uids[sent:done + WINDOW]
			wire.socket.sendall("".join(f"f{uid} UID FETCH {uid} {item}\r\n" for uid in batch).encode())
			sent += len(batch)
		line = wire.line()
		if count := LITERAL.search(line):
			data = wire.reader.read(int(count.group(1)))
			uid = UID.search(line) or UID.search(wire.line())
			store(directory, int(uid.group(1)), data)
		elif line.startswith(b"f"):
			if not line.split(b" ", 2)[1] == b"OK":
				sys.exit(f"peers: {line!r}")
			done += 1
	wire.command("a4", "CLOSE")
	wire.command("a5", "LOGOUT")


if __name__ == "__main__":
	if len(sys.argv) not in (6, 7) or sys.argv[1] not in ("pattern", "pipelined"):
		sys.exit(__doc__)
	{"pattern": pattern, "pipelined": pipelined}[sys.argv[1]](*sys.argv[2:])
