"""Where a run with nothing new spends its time: one traced run each of ostrel
and mbsync, cut at the commands they send on their connections to port 143;
over a link, also what crossed the relay in one run of each."""
import ast
import os
import re
import signal
import subprocess
import time

EVENT = re.compile(r"^(?:\d+ +)?(\d+\.\d+) (\w+)\((\d+)?(.*?)\) += (-?\d+).*?(?:<(\d+\.\d+)>)?$")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
SENDS = ("write", "sendto", "sendmsg", "writev")
RECEIVES = ("read", "recvfrom", "recvmsg", "readv")
TLS_RECORDS = {0x14: "TLS ChangeCipher", 0x15: "TLS alert", 0x16: "TLS handshake",
	0x17: "TLS data"}


def commands(text):
	"""The commands a write carries, tags and arguments of LOGIN left out;
	under TLS the kind of its first record."""
	for record, name in TLS_RECORDS.items():
		if text.startswith(f"\\{record:o}\\3"):
			return name
	names = []
	for line in text.replace('\\"', '"').split("\\r\\n"):
		words = line.split()
		if len(words) >= 2:
			names.append("LOGIN" if words[1].upper() == "LOGIN" else " ".join(words[1:4]))
	return " + ".join(names) or "(continuation)"


def trace(argv, stdin, output):
	subprocess.run(["strace", "-f", "--seccomp-bpf", "-ttt", "-T", "-s", "200", "-o", output,
		"-e", "trace=execve,connect,close,exit_group," + ",".join(SENDS + RECEIVES), *argv],
		input=stdin or b"", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
	with open(output) as file:
		return file.read().splitlines()


def steps(lines):
	"""(connection, step, ms from its sending to its last answer, ms until
	the next step). ostrel sends its first CAPABILITY before it reads the
	greeting, so there the greeting's wait counts to CAPABILITY."""
	sockets = {}
	start = end = None
	marks = []  # [time, connection, name, time of its last answer]
	for line in lines:
		match = EVENT.match(line)
		if not match:
			if "exit_group" in line or "+++ exited" in line:
				end = float(line.split()[1]) if line.split()[1][0].isdigit() else end
			continue
		# A call's moment is its return: a receive waits inside the call.
		moment = float(match[1]) + float(match[6] or 0)
		call, fd, rest, result = match[2], match[3], match[4], int(match[5])
		start = moment if start is None else start
		end = moment
		if call == "connect" and "htons(143)" in rest:
			sockets[fd] = len(sockets) + 1
			marks.append([moment, sockets[fd], "connect, greeting", moment])
		elif fd in sockets and call in SENDS:
			text = STRING.search(rest)
			marks.append([moment, sockets[fd], commands(text[1] if text else ""), moment])
		elif fd in sockets and call in RECEIVES and result > 0:
			for mark in reversed(marks):
				if mark[1] == sockets[fd]:
					mark[3] = moment
					break
		elif call == "close":
			sockets.pop(fd, None)
	rows = [("", "start to first connect", (marks[0][0] - start) * 1e3 if marks else 0, 0.0)]
	for index, (moment, connection, name, answered) in enumerate(marks):
		following = marks[index + 1][0] if index + 1 < len(marks) else end
		rows.append((f"conn {connection}", name, (answered - moment) * 1e3, (following - answered) * 1e3))
	return rows, (end - start) * 1e3


def report(tools, user, scratch):
	"""ostrel's store is filled untraced first, afresh: its last runs were on
	another user's mailbox, whose UIDVALIDITY ostrel would refuse."""
	tools.fresh("ostrel", user)
	argv, stdin = tools.command("ostrel", user)
	subprocess.run(argv, input=stdin, stdout=subprocess.DEVNULL, check=True)
	parts = ["Nothing new, step by step under strace (traced calls only are slowed);"
		" ostrel sends its first CAPABILITY before reading the greeting, so the wait"
		" for the greeting shows under CAPABILITY:"]
	for tool in ("ostrel", "mbsync"):
		argv, stdin = tools.command(tool, user)
		rows, total = steps(trace(argv, stdin, os.path.join(scratch, f"{tool}.strace")))
		parts.append(f"\n{tool}: {total:.1f} ms in all")
		parts.append("| connection | step | ms to its last answer | ms until the next step |")
		parts.append("|---|---|---|---|")
		parts += [f"| {connection} | {name} | {answer:.2f} | {after:.2f} |"
			for connection, name, answer, after in rows]
	return "\n".join(parts)


def relay_log(server, log_path, argv, stdin):
	"""The relay's log lines of one run: (ms, connection, event, size, first bytes)."""
	start = os.path.getsize(log_path)
	os.kill(server.relay.pid, signal.SIGUSR1)
	time.sleep(0.05)
	subprocess.run(argv, input=stdin or b"", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
		check=True)
	time.sleep(0.05)
	os.kill(server.relay.pid, signal.SIGUSR2)
	time.sleep(0.05)
	with open(log_path) as file:
		file.seek(start)
		lines = file.read().splitlines()
	events = []
	for line in lines:
		ms, number, event, size, first = line.split(None, 4)
		events.append((float(ms), int(number), event, int(size), ast.literal_eval(first)))
	return events


def begins(data):
	if data[:1] and data[0] in TLS_RECORDS and data[1:2] == b"\x03":
		return TLS_RECORDS[data[0]]
	return data.decode("latin-1").split("\r\n")[0][:50]


def flights(events):
	"""Chunks one way on one connection less than a millisecond apart make
	one flight: [ms, connection, event, bytes, first bytes]."""
	merged = []
	for ms, number, event, size, first in events:
		last = merged[-1] if merged else None
		if last and last[1:3] == [number, event] and event in ("c>s", "s>c") and ms - last[5] < 1:
			last[3] += size
			last[5] = ms
		else:
			merged.append([ms, number, event, size, first, ms])
	return merged


def link_report(tools, user, scratch, rtt, settle):
	"""Where a run with nothing new waits on the link, from the relay's log:
	one untraced run each of ostrel and mbsync; settle(tool) readies a
	tool's store."""
	server = tools.dovecots["main"]
	log_path = os.path.join(scratch, "relay-main.log")
	parts = [f"Nothing new through the relay ({rtt:g} ms round trip), one run each; times are"
		" when the relay accepted, opened upstream or read (c>s from the tool, s>c from"
		f" Dovecot, handed on {rtt / 2:g} ms later); a chunk within 1 ms of the one before"
		" in the same direction is counted with it:"]
	for tool in ("ostrel", "mbsync"):
		settle(tool)
		argv, stdin = tools.command(tool, user)
		events = relay_log(server, log_path, argv, stdin)
		rows = flights(events)
		if not rows:
			continue
		origin = rows[0][0]
		answered = sum(1 for index, row in enumerate(rows) if row[2] == "c>s"
			and any(earlier[1] == row[1] and earlier[2] == "s>c" for earlier in rows[:index]))
		span = rows[-1][0] - origin
		parts.append(f"\n{tool}: {len(rows)} flights over {span:.1f} ms ({span / rtt:.1f} times the round trip);"
			f" {sum(1 for row in rows if row[2] == 'accept')} connections;"
			f" {answered} sends each after an answer on its connection")
		parts.append("| ms | connection | event | bytes | begins with |")
		parts.append("|---|---|---|---|---|")
		parts += [f"| {ms - origin:.1f} | {number} | {event} | {size or ''} | {begins(first) if size else ''} |"
			for ms, number, event, size, first, _ in rows]
	return "\n".join(parts)
