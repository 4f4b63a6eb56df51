#!/usr/bin/env python3
"""Compares ostrel with mbsync, a Python imaplib client making ostrel's
commands, and the pipelined bound, against a private Dovecot. Started by
bench/compare inside private network and mount namespaces; see there."""
import argparse
import collections
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import mailbox
import peers
import servers
from peers import check

BENCH = servers.BENCH
STORE = "/boot/home/mail/imap"
PLAIN_STORE = "/boot/home/mail/plaintext"
PASSWORD = "secret"
PYTHON = servers.PYTHON
USERS = {"mailbox": "alice", "big": "bob"}
TOOLS = ("ostrel", "mbsync", "imaplib", "pipelined")
PEERS = {"ostrel": "ostrel", "ostrel-baseline": "ostrel, the baseline build",
	"ostrel-plain": "ostrel in plaintext, over a veth pair too",
	"mbsync": "mbsync 1.4 (fsync, pipelined)",
	"imaplib": "imaplib, ostrel's commands, no fsync",
	"pipelined": "bound: UID FETCHes pipelined, no fsync"}
CASES = ("unseen", "seen", "nothing new", "big")
CASE_TITLES = {"unseen": "empty store, INBOX unseen", "seen": "empty store, INBOX seen",
	"nothing new": "nothing new", "big": "one big message"}


def log(text):
	print(text, flush=True)


# The mailboxes

def fill(server, user, messages):
	"""Appends in order, many messages to one MULTIAPPEND with non-waiting
	literals: Dovecot then commits a batch at once instead of each message."""
	wire = peers.Wire(server.address)
	wire.command("a0", f"LOGIN {user} {PASSWORD}")
	count = size = 0
	batch = []
	for message in messages:
		batch.append(message)
		count += 1
		size += len(message)
		if len(batch) == 250 or sum(map(len, batch)) > 16e6:
			append(wire, f"a{count}", batch)
			batch = []
	if batch:
		append(wire, "a", batch)
	wire.command("z", "LOGOUT")
	return count, size


def append(wire, tag, messages):
	command = [f"{tag} APPEND INBOX".encode()]
	for message in messages:
		command += [f" {{{len(message)}+}}\r\n".encode(), message]
	wire.socket.sendall(b"".join(command) + b"\r\n")
	while not (line := wire.line()).startswith(tag.encode() + b" "):
		pass
	if not line.startswith(tag.encode() + b" OK"):
		sys.exit(f"APPEND: {line!r}")


Reference = collections.namedtuple("Reference", "exact lf size")


def reference(server, user):
	"""Per UID, digests of the server's RFC822 bytes as sent and with CRLF
	made LF (mbsync's Maildir), read without setting \\Seen."""
	imap = server.connect(user)
	check(imap.select("INBOX", readonly=True))
	uids = [int(uid) for uid in check(imap.uid("SEARCH", "ALL"))[0].split()]
	digests = {}
	for at in range(0, len(uids), 200):
		chunk = ",".join(str(uid) for uid in uids[at:at + 200])
		for item in check(imap.uid("FETCH", chunk, "(UID BODY.PEEK[])")):
			if isinstance(item, tuple):
				uid = int(re.search(rb"UID (\d+)", item[0]).group(1))
				digests[uid] = Reference(hashlib.sha256(item[1]).digest(),
					hashlib.sha256(item[1].replace(b"\r\n", b"\n")).digest(), len(item[1]))
	imap.logout()
	return digests


def set_seen(server, user, seen, count):
	imap = server.connect(user)
	check(imap.select("INBOX"))
	check(imap.store("1:*", "+FLAGS" if seen else "-FLAGS", "(\\Seen)"))
	left = check(imap.search(None, "UNSEEN"))[0].split()
	if len(left) != (0 if seen else count):
		sys.exit(f"{user}: {len(left)} unseen messages after STORE")
	imap.logout()


# The stores

def digest(path):
	with open(path, "rb") as file:
		return hashlib.file_digest(file, "sha256").digest()


def check_named(directory, digests, typed):
	"""Every message as message<UID>, byte for byte, and nothing else but
	the record of the UIDVALIDITY they belong to."""
	names = sorted(name for name in os.listdir(directory) if name != ".uidvalidity")
	wanted = sorted(f"message{uid}" for uid in digests)
	if names != wanted:
		return f"{directory}: {len(names)} entries, wanted {len(wanted)}"
	for uid, want in digests.items():
		path = os.path.join(directory, f"message{uid}")
		if digest(path) != want.exact:
			return f"{path} differs from the server's message"
		if typed and not os.getxattr(path, "user.mime_type").startswith(b"message/rfc822"):
			return f"{path} is not typed message/rfc822"
	return None


def maildir_digest(path):
	"""Without the X-TUID header mbsync adds to a message it stores."""
	with open(path, "rb") as file:
		data = file.read()
	end = data.find(b"\n\n")
	at = data.find(b"\nX-TUID: ", 0, end) + 1
	if at > 0:
		data = data[:at] + data[data.index(b"\n", at) + 1:]
	return hashlib.sha256(data).digest()


def check_maildir(directory, digests):
	"""mbsync stores with LF line ends: the right count and bytes, in any order."""
	files = [os.path.join(directory, sub, name) for sub in ("cur", "new")
		for name in os.listdir(os.path.join(directory, sub))]
	if len(files) != len(digests):
		return f"{directory}: {len(files)} messages, wanted {len(digests)}"
	have = collections.Counter(maildir_digest(path) for path in files)
	if have != collections.Counter(want.lf for want in digests.values()):
		return f"{directory}: messages differ from the server's"
	return None


# The tools

class Tools:
	"""Each tool with the server it fetches from: the main one, or for
	"ostrel-plain" the plaintext one beside the TLS server."""

	def __init__(self, names, dovecots, scratch, ostrel, measurer, authority, baseline=None):
		self.names = names
		self.dovecots = dovecots
		self.scratch = scratch
		self.ostrel = ostrel
		self.baseline = baseline
		self.measurer = measurer
		server = dovecots["main"]
		for user in USERS.values():
			with open(self.mbsync_config(user), "w") as config:
				config.write(MBSYNC_CONFIG.format(host=servers.TLS_NAME if server.tls else server.host,
					user=user, password=PASSWORD,
					path=self.store("mbsync", user),
					tls=MBSYNC_TLS.format(authority=authority) if server.tls else "SSLType None\n"))

	def server(self, tool):
		return self.dovecots["plain" if tool == "ostrel-plain" else "main"]

	def store(self, tool, user):
		if tool in ("ostrel", "ostrel-baseline"):
			return STORE
		if tool == "ostrel-plain":
			return PLAIN_STORE
		return os.path.join(self.scratch, "stores", f"{tool}-{user}")

	def mbsync_config(self, user):
		return os.path.join(self.scratch, f"mbsync-{user}.conf")

	def empty(self, tool, user):
		shutil.rmtree(self.store(tool, user), ignore_errors=True)
		if not tool.startswith("ostrel"):
			os.makedirs(self.store(tool, user))

	def command(self, tool, user):
		"""argv and standard input."""
		host = self.server(tool).host
		if tool in ("ostrel", "ostrel-baseline"):
			binary = self.ostrel if tool == "ostrel" else self.baseline
			return [binary], f"{host}\n{user}\n{PASSWORD}\n".encode()
		if tool == "ostrel-plain":
			# Off loopback, as the TLS server is.
			return ([self.ostrel, "--store", PLAIN_STORE, "--allow-plaintext"],
				f"{host}\n{user}\n{PASSWORD}\n".encode())
		if tool == "mbsync":
			return ["mbsync", "-q", "-c", self.mbsync_config(user), "-a"], None
		return [PYTHON, os.path.join(BENCH, "peers.py"), "pattern" if tool == "imaplib" else tool,
			host, user, PASSWORD, self.store(tool, user)], None

	def check(self, tool, user, digests):
		if tool == "mbsync":
			return check_maildir(os.path.join(self.store(tool, user), "INBOX"), digests)
		return check_named(self.store(tool, user), digests, typed=tool.startswith("ostrel"))


MBSYNC_CONFIG = """IMAPAccount bench
Host {host}
Port 143
User {user}
Pass {password}
{tls}AuthMechs LOGIN

IMAPStore far
Account bench

MaildirStore near
Path {path}/
Inbox {path}/INBOX

Channel inbox
Far :far:
Near :near:
Patterns INBOX
Sync Pull
Create Near
Expunge None
SyncState *
"""

MBSYNC_TLS = """SSLType STARTTLS
CertificateFile {authority}
"""


Run = collections.namedtuple("Run", "wall cpu rss")


def measure(measurer, argv, stdin, output):
	"""Wall time, user+sys CPU and peak RSS (KiB) of the process, taken by
	bench/measure.cpp."""
	result = output + ".rusage"
	with open(output, "wb") as out:
		subprocess.run([measurer, result, *argv], input=stdin or b"", stdout=out,
			stderr=subprocess.STDOUT, check=True)
	with open(result) as figures:
		wall, cpu, rss, status = figures.read().split()
	if status != "0":
		# The scratch directory goes with the run: show the output here.
		with open(output, errors="replace") as out:
			tail = "".join(out.readlines()[-20:])
		sys.exit(f"{argv[0]} exited with {status}; the end of its output:\n{tail}")
	return Run(float(wall), float(cpu), int(rss))


# One invocation

def settle(maildir):
	"""Until the second in which the Maildir last changed has passed: mbsync
	sleeps out that second lest it miss a change made within it, which a
	run from cron, minutes later, never does."""
	changed = max(os.stat(os.path.join(maildir, sub)).st_mtime for sub in ("", "cur", "new"))
	while (now := time.time()) < int(changed) + 1:
		time.sleep(int(changed) + 1 - now)


def prepare(tools, tool, case, user, count):
	if case != "nothing new":
		tools.empty(tool, user)
	elif tool == "mbsync":
		settle(os.path.join(tools.store(tool, user), "INBOX"))
	if case in ("unseen", "big"):
		set_seen(tools.server(tool), user, False, count)
	elif case == "seen":
		set_seen(tools.server(tool), user, True, count)
	os.sync()


def run_all(tools, runs, digests, scratch):
	results = collections.defaultdict(list)
	names = tools.names
	for round_ in range(runs):
		order = names[round_ % len(names):] + names[:round_ % len(names)]
		for case in CASES:
			user = USERS["big" if case == "big" else "mailbox"]
			for tool in order:
				prepare(tools, tool, case, user, len(digests[user]))
				argv, stdin = tools.command(tool, user)
				run = measure(tools.measurer, argv, stdin, os.path.join(scratch, f"{tool}.out"))
				if failure := tools.check(tool, user, digests[user]):
					sys.exit(f"{tool}, {case}: {failure}")
				results[case, tool].append(run)
				log(f"  run {round_ + 1}/{runs} {case:12} {tool:12} {run.wall:8.3f} s"
					f" {run.cpu:7.3f} s CPU {run.rss / 1024:7.1f} MiB")
	return results


def ratio(mine, theirs):
	return f"{mine / theirs:.2f}x" if theirs > 0 else "-"


def table(results, names, sizes, link):
	"""Medians per case and tool; after each first fetch over a link with a
	rate, the link's own limit for its bytes."""
	rows = [("case", "tool", "wall s", "CPU s", "RSS MiB", "msgs/s", "MB/s",
		"ostrel/ wall", "ostrel/ CPU", "ostrel/ RSS")]
	for case in CASES:
		user = USERS["big" if case == "big" else "mailbox"]
		count, size = (0, 0) if case == "nothing new" else sizes[user]
		medians = {tool: Run(*(statistics.median(getattr(run, field) for run in results[case, tool])
			for field in Run._fields)) for tool in names}
		mine = medians["ostrel"]
		for tool in names:
			run = medians[tool]
			rows.append((CASE_TITLES[case] if tool == names[0] else "",
				PEERS[tool] + (", same link" if tool == "ostrel-plain" and link else ""),
				f"{run.wall:.3f}", f"{run.cpu:.3f}", f"{run.rss / 1024:.1f}",
				f"{count / run.wall:.0f}" if count else "-",
				f"{size / 1e6 / run.wall:.1f}" if count else "-",
				*(("",) * 3 if tool == "ostrel" else
					(ratio(mine.wall, run.wall), ratio(mine.cpu, run.cpu), ratio(mine.rss, run.rss)))))
		if count and (limit := link.limit(size)):
			rows.append(("", f"the link's own limit: {size / 1e6:.1f} MB / {link.rate:g} Mbit/s",
				f"{limit:.3f}", "-", "-", f"{count / limit:.0f}", f"{size / 1e6 / limit:.1f}",
				ratio(mine.wall, limit), "-", "-"))
	widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]))]
	lines = []
	for index, row in enumerate(rows):
		lines.append("| " + " | ".join(cell.ljust(width) for cell, width in zip(row, widths)) + " |")
		if index == 0:
			lines.append("|" + "|".join("-" * (width + 2) for width in widths) + "|")
	return "\n".join(lines)


def in_memory(args, tools, size, runs, scratch):
	"""Peak RSS of the library's UIDFetch into a BString of the big message,
	against the target of 1.1 times the message and 8 MB; from the plaintext
	server, directly."""
	peaks = []
	for _ in range(runs):
		run = measure(tools.measurer, [os.path.abspath(args.fetch_memory), tools.dovecots["plain"].address,
			USERS["big"], PASSWORD], None, os.path.join(scratch, "fetch-memory.out"))
		peaks.append(run.rss * 1024)
	peak = statistics.median(peaks)
	return (f"Library, UIDFetch into a BString of the {size / 1e6:.1f} MB message: peak RSS"
		f" {peak / 2**20:.1f} MiB = {peak / size:.2f}x the message"
		f" (target: at most {(1.1 * size + 8e6) / 2**20:.1f} MiB, 1.1x + 8 MB)")


def options():
	parser = argparse.ArgumentParser(description=__doc__)
	parser.add_argument("--ostrel", required=True, help="the ostrel binary")
	parser.add_argument("--measure", required=True, help="the measuring launcher")
	parser.add_argument("--fetch-memory", required=True,
		help="the program that fetches with the library's in-memory UIDFetch")
	parser.add_argument("--messages", type=int, default=5000, help="messages in the mailbox (5000)")
	parser.add_argument("--big-mb", type=float, default=50, help="size of the big message in MB (50)")
	parser.add_argument("--runs", type=int, default=3, help="runs of each tool and case (3)")
	parser.add_argument("--rtt", type=float, default=0, metavar="MS",
		help="a relay in front of the server making a link of this round trip")
	parser.add_argument("--rate", type=float, default=0, metavar="MBIT",
		help="a relay in front of the server pacing each direction to this rate")
	parser.add_argument("--tls", action="store_true",
		help="Dovecot with ssl = required over a veth pair; ostrel also in plaintext beside it")
	parser.add_argument("--breakdown", action="store_true",
		help="also trace one nothing-new run of ostrel and mbsync, step by step")
	parser.add_argument("--baseline", metavar="OSTREL",
		help="another ostrel build, run in turn with ostrel against the same servers:"
		" a change's effect without the drift between bench runs")
	parser.add_argument("--peers", default=",".join(TOOLS[1:]), metavar="NAMES",
		help="the peers to run, of " + ",".join(TOOLS[1:]) + " (all)")
	parser.add_argument("--keep", metavar="DIR", help="work in DIR and keep it, and the servers' directories (default: temporary directories)")
	return parser.parse_args()


def chosen_peers(args):
	chosen = tuple(name for name in args.peers.split(",") if name)
	if unknown := [name for name in chosen if name not in TOOLS[1:]]:
		sys.exit(f"no such peer: {', '.join(unknown)}")
	return chosen


def start_servers(args, directory, link, scratch, found):
	"""Into found: the plaintext server, and with --tls the TLS one beside
	it as the main one, each behind a relay of its own when there is a
	link. Returns the test authority with --tls."""
	found["plain"] = servers.Server(os.path.join(directory, "plain"), list(USERS.values()), PASSWORD,
		networked=args.tls)
	found["main"] = found["plain"]
	authority = None
	if args.tls:
		certificates = servers.Certificates(os.path.join(directory, "certificates"))
		authority = certificates.authority
		# For ostrel and the Python clients; mbsync reads the system's store
		# and is told the authority in its configuration.
		os.environ["SSL_CERT_FILE"] = certificates.trusted
		found["main"] = servers.Server(os.path.join(directory, "tls"), list(USERS.values()), PASSWORD,
			certificates)
	if link:
		for name, server in distinct(found).items():
			server.put_behind(link, os.path.join(scratch, f"relay-{name}.log"))
	if args.tls:
		found["main"].publish_name(os.path.join(scratch, "hosts"))
	return authority


def distinct(found):
	"""The servers by name, each once: without --tls the main one is the plaintext one."""
	named = {}
	for name in ("main", "plain"):
		if name in found and all(found[name] is not server for server in named.values()):
			named[name] = found[name]
	return named


def fill_servers(found, args):
	"""Each server gets the same mailboxes; their sizes and digests, which must agree."""
	sizes = digests = None
	for server in distinct(found).values():
		have = {USERS["mailbox"]: fill(server, USERS["mailbox"], mailbox.messages(args.messages)),
			USERS["big"]: fill(server, USERS["big"], [mailbox.big_message(int(args.big_mb * 1e6))])}
		held = {user: reference(server, user) for user in USERS.values()}
		if digests is not None and held != digests:
			sys.exit("the servers hold different messages")
		sizes, digests = have, held
	return sizes, digests


def describe(found, link, args):
	main = found["main"]
	text = ("TLS: STARTTLS to Dovecot with ssl = required over a veth pair"
		f" ({main.address}), trusted through the system's bundle with the test authority added;"
		f" ostrel also in plaintext to a Dovecot over a veth pair of its own ({found['plain'].address})"
		if args.tls
		else f"plaintext, Dovecot on loopback ({main.address})")
	text += f"; {link}"
	if link:
		text += f", where the tools connect ({main.host}): a NOOP takes {main.round_trip():.1f} ms"
	return text


def main():
	args = options()
	if not os.environ.get("OSTREL_BENCH_INSIDE"):
		sys.exit("run bench/compare, which starts this in private namespaces")
	subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
	scratch = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="ostrel-bench-")
	shutil.rmtree(scratch, ignore_errors=True)
	for sub in ("boot", "stores"):
		os.makedirs(os.path.join(scratch, sub))
	# Dovecot's own users must reach its files: not under the 0700 scratch
	# directory or a checkout, but a directory of their own under /tmp.
	dovecots = tempfile.mkdtemp(prefix="ostrel-bench-dovecot-")
	os.chmod(dovecots, 0o755)
	subprocess.run(["mount", "--bind", os.path.join(scratch, "boot"), "/boot"], check=True)
	link = servers.Link(args.rtt, args.rate)
	found = {}
	try:
		authority = start_servers(args, dovecots, link, scratch, found)
		log(describe(found, link, args))
		start = time.perf_counter()
		sizes, digests = fill_servers(found, args)
		for user, (count, size) in sizes.items():
			log(f"{user}: {count} messages, {size / 1e6:.1f} MB")
		log(f"mailboxes filled in {time.perf_counter() - start:.1f} s; {args.runs} runs of each:")
		names = (TOOLS[:1] + (("ostrel-baseline",) if args.baseline else ())
			+ (("ostrel-plain",) if args.tls else ()) + chosen_peers(args))
		tools = Tools(names, found, scratch, os.path.abspath(args.ostrel), os.path.abspath(args.measure),
			authority, args.baseline and os.path.abspath(args.baseline))
		results = run_all(tools, args.runs, digests, scratch)
		log("")
		log(f"Medians of {args.runs} runs, every store checked against the server;"
			" ratios are ostrel's figure over the peer's:")
		log(table(results, names, sizes, link))
		log("")
		log(in_memory(args, tools, sizes[USERS["big"]][1], args.runs, scratch))
		if args.breakdown:
			import breakdown
			log("")
			log(breakdown.report(tools, USERS["mailbox"], scratch))
			if args.rtt:
				log("")
				log(breakdown.link_report(tools, USERS["mailbox"], scratch, args.rtt,
					lambda tool: prepare(tools, tool, "nothing new", USERS["mailbox"], 0)))
	finally:
		for server in distinct(found).values():
			server.stop()
		subprocess.run(["umount", "/boot"])
		if args.tls:
			subprocess.run(["umount", "/etc/hosts"], stderr=subprocess.DEVNULL)
		if args.keep:
			log(f"kept {scratch} and the servers' {dovecots}")
		else:
			shutil.rmtree(dovecots, ignore_errors=True)
			shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
	main()
