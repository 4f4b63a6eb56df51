"""The bench's mailbox, the same bytes on every run: mostly small text mails,
some HTML, some with base64 attachments, a few of several MB, and one large
message for the memory case."""
import base64
import random

WORDS = ("the a of to and in is it that for on with as was at by this be from "
	"have or an are not but we you they he she his her their our your will can "
	"would about meeting report budget schedule please thanks regards review "
	"draft attached project update release server client message account team "
	"week monday friday question answer change issue fixed build test office "
	"travel invoice order shipping customer support agenda notes minutes").split()


def text_lines(rng, count):
	lines = []
	for _ in range(count):
		words = [rng.choice(WORDS) for _ in range(rng.randint(4, 14))]
		words[0] = words[0].capitalize()
		line = " ".join(words) + "."
		if rng.random() < 0.15:
			line = "> " + line
		lines.append(line)
	return lines


class Corpus:
	"""Lines drawn once, then cut into bodies, so generating 140 MB is quick."""

	def __init__(self, rng, count=20000):
		self.lines = text_lines(rng, count)

	def body(self, rng, size):
		parts = []
		total = 0
		start = rng.randrange(len(self.lines))
		while total < size:
			line = self.lines[start % len(self.lines)]
			parts.append(line)
			total += len(line) + 2
			start += 1
		return "\r\n".join(parts) + "\r\n"


def head(rng, index, content_type):
	hops = "".join(
		f"Received: from mx{rng.randint(1, 9)}.example.net (mx{hop}.example.net [192.0.2.{rng.randint(1, 254)}])\r\n"
		f"\tby imap.example.org with ESMTPS id {rng.getrandbits(48):012x}\r\n"
		f"\tfor <alice@example.org>; Mon, {1 + index % 28} Apr 2024 {index % 24:02}:{index % 60:02}:00 +0000\r\n"
		for hop in range(rng.randint(2, 5)))
	return (f"Return-Path: <sender{index % 97}@example.com>\r\n" + hops
		+ f"Date: Mon, {1 + index % 28} Apr 2024 {index % 24:02}:{index % 60:02}:00 +0000\r\n"
		f"From: Sender {index % 97} <sender{index % 97}@example.com>\r\n"
		"To: Alice <alice@example.org>\r\n"
		f"Subject: {' '.join(rng.choice(WORDS) for _ in range(rng.randint(2, 8)))} ({index})\r\n"
		f"Message-ID: <{index}.{rng.getrandbits(32):08x}@example.com>\r\n"
		"MIME-Version: 1.0\r\n"
		f"Content-Type: {content_type}\r\n")


def base64_lines(data):
	encoded = base64.b64encode(data)
	return b"".join(encoded[at:at + 76] + b"\r\n" for at in range(0, len(encoded), 76))


def plain(rng, corpus, index):
	size = int(min(rng.lognormvariate(8.0, 0.8), 60000))
	return (head(rng, index, "text/plain; charset=utf-8") + "\r\n" + corpus.body(rng, size)).encode()


def html(rng, corpus, index):
	text = corpus.body(rng, int(min(rng.lognormvariate(8.5, 0.7), 80000)))
	markup = "".join(f"<p style=\"margin:0;font-family:Arial\">{line}</p>\r\n"
		for line in text.split("\r\n") if line)
	return (head(rng, index, "multipart/alternative; boundary=\"alt-{index}\"".format(index=index)) + "\r\n"
		f"--alt-{index}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{text}"
		f"--alt-{index}\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
		f"<html><body>\r\n{markup}</body></html>\r\n--alt-{index}--\r\n").encode()


def with_attachment(rng, corpus, index, size):
	note = corpus.body(rng, rng.randint(200, 3000))
	name = rng.choice(("report.pdf", "photo.jpg", "slides.pptx", "data.xlsx", "archive.zip"))
	return ((head(rng, index, f"multipart/mixed; boundary=\"mix-{index}\"") + "\r\n"
		f"--mix-{index}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{note}"
		f"--mix-{index}\r\nContent-Type: application/octet-stream; name=\"{name}\"\r\n"
		f"Content-Disposition: attachment; filename=\"{name}\"\r\n"
		"Content-Transfer-Encoding: base64\r\n\r\n").encode()
		+ base64_lines(random_bytes(rng, size)) + f"--mix-{index}--\r\n".encode())


def random_bytes(rng, size):
	"""randbytes in pieces: one call cannot make more than 256 MB."""
	piece = 64 << 20
	return b"".join(rng.randbytes(min(piece, size - at)) for at in range(0, size, piece))


def message(rng, corpus, index):
	kind = rng.random()
	if kind < 0.74:
		return plain(rng, corpus, index)
	if kind < 0.86:
		return html(rng, corpus, index)
	if kind < 0.996:
		return with_attachment(rng, corpus, index, int(min(rng.lognormvariate(10.5, 1.0), 700000)))
	return with_attachment(rng, corpus, index, rng.randint(1000000, 2500000))


def messages(count, seed=1701):
	rng = random.Random(seed)
	corpus = Corpus(rng)
	for index in range(count):
		yield message(rng, corpus, index)


def big_message(size, seed=4242):
	"""One message of about size bytes, most of it one base64 attachment."""
	rng = random.Random(seed)
	return with_attachment(rng, Corpus(rng, 200), 0, size * 3 // 4)
