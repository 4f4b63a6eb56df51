#!/usr/bin/env python3
"""A network link in front of an IMAP server, for bench/compare:

    relay.py LISTEN UPSTREAM [--rtt MS] [--rate MBIT] [--source ADDRESS]

accepts on LISTEN:143 and joins each connection to UPSTREAM:143 (from
ADDRESS when given). Each direction is delayed by half the round trip and
paced to the rate: a chunk is handed on when its last byte would arrive over
the link. A connection's TCP handshake costs its round trip too: the relay
connects upstream one and a half round trips after it accepts, when a server
over the link would accept, and the client's first bytes wait for that.
Not carried over: TCP's own acknowledgements, which the relay's kernel
sends at once or with a piggybacked answer (a client's Nagle wait may end
sooner than over a real link), and the headers' share of the rate (only
the stream's bytes are paced).
Prints "ready" once it listens. A line "count" on standard input prints
the bytes read so far from the clients and from the server, over all
connections; the end of standard input ends the relay. SIGUSR1 starts a log
on standard error of every connection accepted and opened upstream and of
every chunk read (ms, connection, "accept", "upstream", "c>s" or "s>c",
size, first bytes; a chunk's ms are when it reached the relay), SIGUSR2
ends it.

One thread and select(), whose time-out has microseconds, where epoll's has
milliseconds: threads handing chunks to each other and to sleeps made each
round trip a millisecond late. The relay's own lateness is kept out of the
link as well: a chunk is timed from the kernel's stamp of its arrival, not
from when the relay woke to read it; and on a virtual machine a wake-up from
a sleep of milliseconds comes 0.1 to 1 ms late, so for a chunk that ends
what is queued, which the far end may be waiting on, and for a connect, the
relay sleeps to shortly before and polls from there. A round trip of 20 ms
took 20.6 when it slept to each, 20.25 now, the rest being the peers' own
wake-ups; 62 MB at 100 Mbit/s ended 4 to 8 ms after its due time, now 1 to 2.
Chunks inside a stream are still slept to: a late one delays none behind
it, and handing each on the moment it is due would make the reader wake
for every one: up to a quarter more of a tool's CPU than with late wake-ups."""
import argparse
import collections
import ctypes
import errno
import select
import signal
import socket
import struct
import sys
import time

PORT = 143
# Bytes queued in one direction before the relay stops reading it: far above
# the link's bandwidth-delay product, so pacing never starves.
QUEUE_LIMIT = 8 << 20
PR_SET_TIMERSLACK = 29
# How long before a chunk that ends what is queued is due, or before a
# connection opens upstream, the relay stops sleeping and polls.
SPIN = 0.002
# Linux's receive stamps, a struct timespec of the real-time clock; Python's
# socket module does not name them.
SO_TIMESTAMPNS = 35
STAMP = struct.Struct("qq")

logging = False
log_start = 0.0
counted = {"c>s": 0, "s>c": 0}


def log(number, direction, data, at=None):
	if logging:
		print(f"{((at or time.monotonic()) - log_start) * 1e3:10.3f} {number:3} {direction}"
			f" {len(data):8} {data[:60]!r}", file=sys.stderr, flush=True)


def receiving(sock):
	sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
	return sock


def arrival(ancillary, now):
	"""When the kernel received the last bytes read, on the monotonic clock;
	now for the end, which has no stamp."""
	for level, kind, data in ancillary:
		if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= STAMP.size:
			seconds, nanoseconds = STAMP.unpack_from(data)
			offset = time.time_ns() - time.monotonic_ns()
			return min(now, (seconds * 1_000_000_000 + nanoseconds - offset) / 1e9)
	return now


class Direction:
	"""One way of one connection: chunks read, each with the moment the link
	delivers it; an empty chunk is the end."""

	def __init__(self, name, delay, rate):
		self.name = name
		self.delay = delay
		self.rate = rate  # bytes per second, or None for no limit
		self.busy_until = 0.0
		self.chunks = collections.deque()
		self.queued = 0
		self.at_end = False  # the end read
		self.done = False  # the end handed on
		self.blocked = False  # the sink's buffer is full

	def put(self, data, now):
		self.busy_until = max(now, self.busy_until)
		if self.rate:
			self.busy_until += len(data) / self.rate
		self.chunks.append((self.busy_until + self.delay, data))
		self.queued += len(data)
		self.at_end = not data

	def reading(self):
		return not self.at_end and self.queued < QUEUE_LIMIT

	def due(self):
		return self.chunks[0][0] if self.chunks and not self.blocked else None

	def wake(self):
		"""When to stop sleeping for the next chunk: SPIN early for the last
		one queued, which the far end may be waiting on; a chunk with more
		behind it can be handed on a little late, as those keep their times."""
		due = self.due()
		if due is not None and (len(self.chunks) == 1 or not self.chunks[1][1]):
			due -= SPIN
		return due

	def hand_on(self, sink, now):
		"""Sends what is due; False when the sink failed."""
		while self.chunks and self.chunks[0][0] <= now:
			due, data = self.chunks[0]
			if not data:
				self.chunks.popleft()
				self.done = True
				try:
					sink.shutdown(socket.SHUT_WR)
				except OSError:
					pass
				return True
			try:
				sent = sink.send(data)
			except BlockingIOError:
				sent = 0
			except OSError:
				return False
			self.queued -= sent
			if sent < len(data):
				self.chunks[0] = (due, data[sent:])
				self.blocked = True
				return True
			self.chunks.popleft()
		self.blocked = False
		return True


class Connection:
	def __init__(self, number, client, args, now):
		self.number = number
		self.client = client
		self.server = None
		self.connected = False
		self.connect_at = now + 1.5 * args.rtt
		self.up = Direction("c>s", args.rtt / 2, args.rate)
		self.down = Direction("s>c", args.rtt / 2, args.rate)
		self.closed = False

	def open_upstream(self, args):
		self.server = receiving(socket.socket(socket.AF_INET, socket.SOCK_STREAM))
		self.server.setblocking(False)
		self.server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
		if args.source:
			self.server.bind((args.source, 0))
		if self.server.connect_ex((args.upstream, PORT)) not in (0, errno.EINPROGRESS):
			self.close()

	def finish_connect(self):
		if self.server.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
			self.connected = True
			log(self.number, "upstream", b"")
		else:
			print("relay: the upstream connect failed", file=sys.stderr, flush=True)
			self.close()

	def pairs(self):
		"""(source, direction, sink) of each way that can run now."""
		ways = [(self.client, self.up, self.server)]
		if self.connected:
			ways.append((self.server, self.down, self.client))
		return ways

	def read(self, sock, chunk, now):
		direction = self.up if sock is self.client else self.down
		ancillary = []
		try:
			data, ancillary, _, _ = sock.recvmsg(chunk, socket.CMSG_SPACE(STAMP.size))
		except BlockingIOError:
			return
		except OSError:
			data = b""
		at = arrival(ancillary, now)
		counted[direction.name] += len(data)
		log(self.number, direction.name, data, at)
		direction.put(data, at)

	def step(self, args, readable, writable, now):
		if self.server is None:
			if self.connect_at <= now:
				self.open_upstream(args)
		elif not self.connected and self.server in writable:
			self.finish_connect()
		if self.closed:
			return
		for source, _, _ in self.pairs():
			if source in readable:
				self.read(source, args.chunk, now)
		if not self.connected:
			return
		for _, direction, sink in self.pairs():
			if sink in writable:
				direction.blocked = False
			if not direction.hand_on(sink, now):
				self.close()
				return
		if self.up.done and self.down.done:
			self.close()

	def close(self):
		self.closed = True
		for sock in (self.client, self.server):
			if sock is not None:
				sock.close()


def answer(control):
	"""A line of standard input: False at its end."""
	line = control.readline()
	if not line:
		return False
	if line.strip() == b"count":
		print(counted["c>s"], counted["s>c"], flush=True)
	return True


def serve(listener, args):
	connections = []
	number = 0
	control = sys.stdin.buffer.raw
	while True:
		now = time.monotonic()
		readers, writers, wakes = [listener, control], [], []
		for connection in connections:
			if connection.server is None:
				wakes.append(connection.connect_at - SPIN)
			elif not connection.connected:
				writers.append(connection.server)
			for source, direction, sink in connection.pairs():
				if direction.reading():
					readers.append(source)
				if direction.blocked:
					writers.append(sink)
				elif connection.connected and (wake := direction.wake()) is not None:
					wakes.append(wake)
		timeout = max(0.0, min(wakes) - now) if wakes else None
		readable, writable, _ = select.select(readers, writers, [], timeout)
		now = time.monotonic()
		if control in readable and not answer(control):
			return
		if listener in readable:
			client, _ = listener.accept()
			receiving(client).setblocking(False)
			client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
			number += 1
			log(number, "accept", b"")
			connections.append(Connection(number, client, args, now))
		for connection in connections:
			connection.step(args, readable, writable, now)
		connections = [connection for connection in connections if not connection.closed]


def options():
	parser = argparse.ArgumentParser(description=__doc__,
		formatter_class=argparse.RawDescriptionHelpFormatter)
	parser.add_argument("listen")
	parser.add_argument("upstream")
	parser.add_argument("--rtt", type=float, default=0, help="round trip in ms")
	parser.add_argument("--rate", type=float, default=0, help="Mbit/s each way; 0: no limit")
	parser.add_argument("--source", help="address the upstream connections come from")
	args = parser.parse_args()
	args.rtt /= 1e3
	args.rate = args.rate * 1e6 / 8 if args.rate else None
	# At most a millisecond of the link in one chunk, since a chunk goes on whole.
	args.chunk = 65536 if not args.rate else max(1500, min(65536, int(args.rate / 1000)))
	return args


def set_logging(on):
	global logging, log_start
	if on:
		log_start = time.monotonic()
	logging = on


def main():
	args = options()
	# Wake-ups on time, not up to 50 us late.
	ctypes.CDLL(None).prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0)
	signal.signal(signal.SIGUSR1, lambda *_: set_logging(True))
	signal.signal(signal.SIGUSR2, lambda *_: set_logging(False))
	listener = socket.create_server((args.listen, PORT), backlog=64)
	print("ready", flush=True)
	serve(listener, args)


if __name__ == "__main__":
	main()
