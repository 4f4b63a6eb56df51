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
Prints "ready" once it listens. SIGUSR1 starts a log on standard error of
every connection accepted and opened upstream and of every chunk read (ms,
connection, "accept", "upstream", "c>s" or "s>c", size, first bytes),
SIGUSR2 ends it.

One thread and select(), whose time-out has microseconds, where epoll's has
milliseconds: threads handing chunks to each other and to sleeps made each
round trip a millisecond late."""
import argparse
import collections
import ctypes
import errno
import select
import signal
import socket
import sys
import time

PORT = 143
# Bytes queued in one direction before the relay stops reading it: far above
# the link's bandwidth-delay product, so pacing never starves.
QUEUE_LIMIT = 8 << 20
PR_SET_TIMERSLACK = 29

logging = False
log_start = 0.0


def log(number, direction, data):
	if logging:
		print(f"{(time.monotonic() - log_start) * 1e3:10.3f} {number:3} {direction}"
			f" {len(data):8} {data[:60]!r}", file=sys.stderr, flush=True)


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
		self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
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
		try:
			data = sock.recv(chunk)
		except BlockingIOError:
			return
		except OSError:
			data = b""
		log(self.number, direction.name, data)
		direction.put(data, now)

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


def serve(listener, args):
	connections = []
	number = 0
	while True:
		now = time.monotonic()
		readers, writers, wakes = [listener], [], []
		for connection in connections:
			if connection.server is None:
				wakes.append(connection.connect_at)
			elif not connection.connected:
				writers.append(connection.server)
			for source, direction, sink in connection.pairs():
				if direction.reading():
					readers.append(source)
				if direction.blocked:
					writers.append(sink)
				elif connection.connected and (due := direction.due()) is not None:
					wakes.append(due)
		timeout = max(0.0, min(wakes) - now) if wakes else None
		readable, writable, _ = select.select(readers, writers, [], timeout)
		now = time.monotonic()
		if listener in readable:
			client, _ = listener.accept()
			client.setblocking(False)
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
