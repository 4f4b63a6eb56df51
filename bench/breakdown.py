"""Where a run with nothing new spends its time: one traced run each of ostrel
and mbsync, cut at the commands they send on their connections to port 143."""
import os
import re
import subprocess

EVENT = re.compile(r"^(?:\d+ +)?(\d+\.\d+) (\w+)\((\d+)?(.*?)\) += (-?\d+).*?(?:<(\d+\.\d+)>)?$")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
SENDS = ("write", "sendto", "sendmsg", "writev")
RECEIVES = ("read", "recvfrom", "recvmsg", "readv")


def commands(text):
	"""The commands a write carries, tags and arguments of LOGIN left out."""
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
	"""ostrel's store is filled untraced first: its last runs were on another user."""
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
