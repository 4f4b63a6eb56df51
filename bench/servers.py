"""The bench's private Dovecots, the test authority for TLS and the relay
that makes a link in front of a server (relay.py)."""
import imaplib
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(BENCH)
# The system's interpreter where there is one: it starts faster than most.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
# private-dovecot's addresses: plaintext on loopback, TLS in a namespace of
# its own over a veth pair.
PLAIN_ADDRESS = "127.0.0.1"
TLS_ADDRESS = "192.0.2.1"
# Where a relay listens: beside Dovecot on loopback, or on the server's side
# of the veth pair, so the tools still reach it over the network.
PLAIN_RELAY = "127.0.0.2"
TLS_RELAY = "192.0.2.3"
# The plaintext server beside the TLS one, for what TLS costs: over a veth
# pair of its own, as the TLS one is, so that the two differ in TLS alone.
PLAIN_NET = "198.51.100"
# The TLS server's name, in the certificate beside its addresses: mbsync 1.4
# checks a certificate against names only.
TLS_NAME = "imap.ostrel.test"
# Dovecot's addition for COMPRESS=DEFLATE, offered once logged in.
COMPRESSION = """protocol imap {
  mail_plugins = $mail_plugins imap_zlib
}
"""


class Link:
	def __init__(self, rtt, rate):
		self.rtt = rtt  # ms
		self.rate = rate  # Mbit/s, 0 for none

	def __bool__(self):
		return bool(self.rtt or self.rate)

	def limit(self, size):
		"""Seconds the link needs for size bytes; None without a rate."""
		return size * 8 / (self.rate * 1e6) if self.rate else None

	def __str__(self):
		if not self:
			return "no relay"
		return (f"relay: {self.rtt:g} ms round trip, "
			+ (f"{self.rate:g} Mbit/s each way" if self.rate else "no rate limit"))


SYSTEM_TRUST = "/etc/ssl/certs/ca-certificates.crt"


class Certificates:
	"""A certificate authority and a server certificate for the TLS server's
	name and addresses, made with the openssl tool; and the trust store for
	the clients: the system's certificate bundle with the authority added,
	since a client pays for reading the whole bundle where users' servers
	chain to a public authority."""

	def __init__(self, directory):
		os.makedirs(directory)
		self.authority = os.path.join(directory, "ca.pem")
		self.certificate = os.path.join(directory, "server.pem")
		self.key = os.path.join(directory, "server.key")
		self.trusted = os.path.join(directory, "trusted.pem")
		self.make(directory, "req -x509 -keyout ca.key -out ca.pem -subj '/CN=Ostrel Bench CA'")
		self.make(directory, "req -x509 -keyout server.key -out server.pem"
			" -subj '/CN=Ostrel Bench Server' -CA ca.pem -CAkey ca.key"
			f" -addext 'subjectAltName=DNS:{TLS_NAME},IP:{TLS_ADDRESS},IP:{TLS_RELAY}'"
			" -addext 'basicConstraints=critical,CA:FALSE'")
		with open(self.trusted, "w") as trusted:
			if os.path.exists(SYSTEM_TRUST):
				with open(SYSTEM_TRUST) as system:
					trusted.write(system.read())
			with open(self.authority) as authority:
				trusted.write(authority.read())

	@staticmethod
	def make(directory, arguments):
		command = (f"cd '{directory}' && openssl {arguments} -newkey ec -pkeyopt ec_paramgen_curve:P-256"
			" -nodes -days 2 >>openssl.log 2>&1")
		if subprocess.run(command, shell=True).returncode != 0:
			sys.exit(f"openssl {arguments} failed; see {directory}/openssl.log")


def cgroup_root():
	"""This process's cgroup in the cgroup v2 hierarchy, or None without one."""
	with open("/proc/self/mountinfo") as mounts:
		where = next((line.split()[4] for line in mounts if " - cgroup2 " in line), None)
	if where is None:
		return None
	with open("/proc/self/cgroup") as groups:
		own = next((line.strip()[3:] for line in groups if line.startswith("0::")), "/")
	return os.path.join(where, own.lstrip("/"))


class CPU:
	"""A cgroup v2 group of the server's processes, made before it starts:
	their CPU, those that ended included, from its cpu.stat."""

	def __init__(self, name):
		root = cgroup_root()
		self.path = root and os.path.join(root, f"ostrel-bench-{os.getpid()}-{name}")
		if self.path:
			os.makedirs(self.path, exist_ok=True)

	def join(self):
		"""In the child before its exec: it and all it starts belong to the group."""
		if self.path:
			with open(os.path.join(self.path, "cgroup.procs"), "w") as procs:
				procs.write("0")

	def seconds(self):
		if not self.path:
			return float("nan")
		with open(os.path.join(self.path, "cpu.stat")) as stat:
			return next(int(line.split()[1]) for line in stat if line.startswith("usage_usec ")) / 1e6

	def sessions(self):
		"""Process ids of the group's imap and imap-login processes."""
		if not self.path:
			return set()
		with open(os.path.join(self.path, "cgroup.procs")) as procs:
			pids = procs.read().split()
		found = set()
		for pid in pids:
			try:
				with open(f"/proc/{pid}/comm") as comm:
					if comm.read().strip() in ("imap", "imap-login"):
						found.add(pid)
			except OSError:
				pass
		return found

	def settle(self, limit=5.0):
		"""Until the sessions have ended, so that a client's run is charged
		all its server's work and nothing of the bench's own sessions."""
		end = time.monotonic() + limit
		while self.sessions():
			if time.monotonic() > end:
				print(f"{self.path}: a session still open after {limit:g} s", file=sys.stderr)
				return
			time.sleep(0.01)

	def remove(self):
		if self.path:
			for _ in range(100):
				try:
					os.rmdir(self.path)
					return
				except FileNotFoundError:
					return
				except OSError:
					time.sleep(0.05)


class Server:
	"""The tests' private Dovecot (tests/support/private-dovecot) in
	directory, with "ssl = required" and the certificates when given; every
	user has the one password. The bench reaches it directly; the tools
	through its relay once it has one."""

	def __init__(self, directory, users, password, certificates=None, networked=False,
			compression=False):
		"""With certificates, TLS over a veth pair; networked, plaintext over
		a veth pair of its own; otherwise plaintext on loopback. With
		compression, COMPRESS=DEFLATE is offered after login."""
		self.directory = directory
		self.password = password
		self.tls = certificates is not None
		self.networked = self.tls or networked
		self.compression = compression
		self.address = TLS_ADDRESS if self.tls else f"{PLAIN_NET}.1" if networked else PLAIN_ADDRESS
		self.host = self.address  # what the tools type
		# The client's side of the path to the server, whose counters see
		# every byte a tool exchanges with it.
		self.device = ("ostrel-client" if self.tls else f"ostrel-cli-{PLAIN_NET.split('.')[-1]}"
			if networked else "lo")
		self.relay = None
		self.cpu = CPU(os.path.basename(directory))
		argv = ["bash", os.path.join(SOURCE, "tests/support/private-dovecot"), directory]
		if self.tls:
			argv = ["unshare", "--net", *argv, "tls", "required", certificates.certificate,
				certificates.key, str(os.getpid())]
		elif networked:
			argv = ["unshare", "--net", *argv, "tls", "no", "-", "-", str(os.getpid()), PLAIN_NET]
		environment = dict(os.environ)
		if compression:
			environment["PATH"] = self.add_configuration(COMPRESSION) + ":" + environment["PATH"]
		self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, env=environment,
			preexec_fn=self.cpu.join)
		# The script makes alice; the others join its password file, which
		# Dovecot reads again when it changes.
		self.wait_for_login(users[0])
		with open(os.path.join(directory, "passwd"), "a") as passwd:
			passwd.writelines(f"{user}:{{PLAIN}}{password}\n" for user in users[1:])
		for user in users[1:]:
			self.wait_for_login(user)

	def add_configuration(self, text):
		"""A directory to put first on PATH, whose dovecot adds text to the
		configuration private-dovecot wrote and starts Dovecot with it."""
		directory = os.path.join(self.directory, "bin")
		os.makedirs(directory)
		with open(os.path.join(directory, "added.conf"), "w") as added:
			added.write(text)
		wrapper = os.path.join(directory, "dovecot")
		with open(wrapper, "w") as script:
			script.write("#!/bin/sh\n"
				"# private-dovecot starts it as: dovecot -F -c CONFIG\n"
				f"cat '{directory}/added.conf' >> \"$3\" || exit 1\n"
				f"exec '{shutil.which('dovecot')}' \"$@\"\n")
		os.chmod(wrapper, 0o755)
		return directory

	def offers_compression(self, user):
		"""Whether CAPABILITY after login lists COMPRESS=DEFLATE."""
		server = self.connect(user)
		try:
			return "COMPRESS=DEFLATE" in check_ok(server.capability())[0].decode().split()
		finally:
			server.logout()

	def wait_for_login(self, user):
		"""Until a login works: an answering port is not yet a working server."""
		for _ in range(200):
			if self.process.poll() is not None:
				self.fail("dovecot ended at start", self.log_path())
			try:
				self.connect(user).logout()
				return
			except (OSError, imaplib.IMAP4.error):
				time.sleep(0.05)
		self.fail(f"no login as {user} on {self.address}:143", self.log_path())

	def connect(self, user):
		server = imaplib.IMAP4(self.address, 143, timeout=10)
		if self.tls:
			server.starttls(ssl.create_default_context())
		server.login(user, self.password)
		return server

	def put_behind(self, link, log_path):
		"""Starts a relay making link in front of the server; its chunk log
		(relay.py) goes to log_path."""
		self.host = (TLS_RELAY if self.tls else f"{PLAIN_NET}.3" if self.networked
			else PLAIN_RELAY)
		argv = [PYTHON, os.path.join(BENCH, "relay.py"), self.host, self.address,
			"--rtt", str(link.rtt), "--rate", str(link.rate)]
		if self.networked:
			# From an address of its own: Dovecot counts a connection from
			# the server's address as secured and would take LOGIN without TLS.
			inside = ["nsenter", f"--net=/proc/{self.process.pid}/ns/net"]
			device = "ostrel-server" if self.tls else f"ostrel-srv-{PLAIN_NET.split('.')[-1]}"
			subprocess.run([*inside, "ip", "addr", "add", f"{self.host}/24", "dev", device],
				check=True)
			argv = [*inside, *argv, "--source", self.host]
		with open(log_path, "w") as log:
			self.relay = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
		if self.relay.stdout.readline() != b"ready\n":
			self.fail("the relay did not start", log_path)

	def link_bytes(self):
		"""Bytes exchanged with the server so far, both ways: the stream's
		bytes as the relay counts them, or without a relay the frames on the
		device, headers and acknowledgements included (on loopback each
		frame once)."""
		if self.relay:
			self.relay.stdin.write(b"count\n")
			self.relay.stdin.flush()
			return sum(int(count) for count in self.relay.stdout.readline().split())
		# /proc/net is this network namespace's; /sys/class/net the host's.
		with open("/proc/net/dev") as devices:
			for line in devices:
				name, _, figures = line.partition(":")
				if name.strip() == self.device:
					received, sent = int(figures.split()[0]), int(figures.split()[8])
					return sent if self.device == "lo" else sent + received
		sys.exit(f"no device {self.device} in /proc/net/dev")

	def publish_name(self, hosts):
		"""TLS_NAME for where the tools connect, in a copy of /etc/hosts,
		hosts, mounted over it in the bench's own mount namespace."""
		with open("/etc/hosts") as system, open(hosts, "w") as copy:
			copy.write(system.read() + f"\n{self.host} {TLS_NAME}\n")
		subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)

	def round_trip(self, count=10):
		"""Median ms of a NOOP where the tools connect."""
		server = imaplib.IMAP4(self.host, 143, timeout=10)
		times = []
		for _ in range(count):
			start = time.perf_counter()
			server.noop()
			times.append((time.perf_counter() - start) * 1e3)
		server.logout()
		return statistics.median(times)

	def log_path(self):
		return os.path.join(self.directory, "dovecot.log")

	def fail(self, why, log_path):
		"""Ends the bench, quoting the end of the log: its directory goes."""
		self.stop()
		try:
			with open(log_path) as log:
				why += f"; the end of {os.path.basename(log_path)}:\n" + "".join(log.readlines()[-20:])
		except OSError:
			pass
		sys.exit(why)

	def stop(self):
		for process in (self.relay, self.process):
			if process is not None:
				process.terminate()
				process.wait()
		self.cpu.remove()


def check_ok(result):
	status, data = result
	if status != "OK":
		sys.exit(f"IMAP: {status} {data!r}")
	return data
