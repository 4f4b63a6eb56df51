/*
 * Answers IMAP commands from a script, plainly until COMPRESS DEFLATE is accepted and through zlib
 * from then on. The Listener calls Serve on each connection's own thread; Serve reads lines
 * through a Channel, records them, asks the script for a reply and sends it through the same
 * Channel. Both zlib streams live in the Channel, so connections share no compression state.
 */
#include "DeflatingServer.h"

#include <sys/socket.h>

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "SendAll.h"
#include "TestText.h"

namespace {

// Negative window bits tell zlib to use raw DEFLATE, without header or checksum; 15 stands for a
// window of 32 KiB.
constexpr int kWindowBits = -15;

// Deflates bytes into out with flush at the end.
void DeflateInto(z_stream& stream, const std::string& bytes, int flush, std::string& out)
{
	stream.next_in = reinterpret_cast<const Bytef*>(bytes.data());
	stream.avail_in = static_cast<uInt>(bytes.size());
	// A full buffer may mean that deflate holds more output, so it is called again with the same
	// flush until it leaves room.
	do {
		char buffer[16384];
		stream.next_out = reinterpret_cast<Bytef*>(buffer);
		stream.avail_out = sizeof(buffer);
		deflate(&stream, flush);
		out.append(buffer, sizeof(buffer) - stream.avail_out);
	} while (stream.avail_out == 0 || stream.avail_in > 0);
}

} // namespace

// A full flush leaves nothing to refer back to, so the piece's blocks
// stand for it wherever they are repeated.
std::string Deflated(const std::string& piece, size_t times)
{
	z_stream stream{};
	deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, kWindowBits, 8, Z_DEFAULT_STRATEGY);
	// Compressed once and then copied. Z_FINISH is never given, so no block is marked as the last
	// and an inflater reads on past the copies.
	std::string block;
	DeflateInto(stream, piece, Z_FULL_FLUSH, block);
	deflateEnd(&stream);
	std::string out;
	out.reserve(block.size() * times);
	for (size_t i = 0; i < times; i++)
		out += block;
	return out;
}

// One accepted connection, plain until Start.
struct DeflatingServer::Channel {
	explicit Channel(int fd) :
		fd(fd)
	{}

	int fd;
	bool deflating = false;
	// Tells input that does not inflate from a plain end of the connection; ReceiveByte returns
	// false for both.
	bool corrupt = false;
	z_stream in{};
	z_stream out{};
	std::string inflated; // received, not read yet
	// Index of the next byte of inflated to hand out; equal to its size when all are used up.
	size_t read = 0;

	~Channel()
	{
		// Only Start sets the two streams up, so only then is there anything to end.
		if (deflating) {
			inflateEnd(&in);
			deflateEnd(&out);
		}
	}

	void Start()
	{
		inflateInit2(&in, kWindowBits);
		deflateInit2(&out, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits, 8, Z_DEFAULT_STRATEGY);
		deflating = true;
	}

	bool ReceiveByte(char& c)
	{
		if (!deflating)
			return ::ReceiveByte(fd, c);
		// A loop, since received bytes may inflate to nothing yet, such as the first part of a
		// block.
		while (read == inflated.size()) {
			char buffer[4096];
			const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
			if (got < 0 && errno == EINTR)
				continue;
			if (got <= 0)
				return false;
			inflated.clear();
			read = 0;
			in.next_in = reinterpret_cast<const Bytef*>(buffer);
			in.avail_in = static_cast<uInt>(got);
			do {
				char room[16384];
				in.next_out = reinterpret_cast<Bytef*>(room);
				in.avail_out = sizeof(room);
				const int status = inflate(&in, Z_SYNC_FLUSH);
				// Z_BUF_ERROR only means that no progress was possible, as when the round before
				// filled room exactly and used up the input. Anything else but Z_OK, the end of
				// the stream included, counts as corrupt.
				if (status != Z_OK && status != Z_BUF_ERROR) {
					corrupt = true;
					return false;
				}
				inflated.append(room, sizeof(room) - in.avail_out);
			} while (in.avail_out == 0 || in.avail_in > 0);
		}
		c = inflated[read++];
		return true;
	}

	// bytes as they are before Start; after it deflated, with raw in place
	// of every "$RAW".
	bool Send(const std::string& bytes, const Deflation& deflation)
	{
		if (!deflating)
			return SendAll(fd, bytes);
		// Never 0, as SendDeflated could not advance with such a step.
		const size_t step =
			deflation.flushEvery > 0 ? deflation.flushEvery : std::max<size_t>(bytes.size(), 1);
		size_t from = 0;
		// For "a$RAWb", "a" goes out deflated, then the raw bytes, and "b" from a reset deflater;
		// the 4 is the length of the marker.
		for (size_t marker; (marker = bytes.find("$RAW", from)) != std::string::npos;
			 from = marker + 4) {
			if (!SendDeflated(bytes.substr(from, marker - from), step)
				|| !SendAll(fd, deflation.raw))
				return false;
			deflateReset(&out);
		}
		return SendDeflated(bytes.substr(from), step);
	}

	// text in blocks of step bytes, each flushed and sent on its own.
	bool SendDeflated(const std::string& text, size_t step)
	{
		// With a step of 4, ten bytes go out as 4, 4 and 2; an empty text sends nothing, not even
		// a flush.
		for (size_t at = 0; at < text.size(); at += step) {
			std::string block;
			DeflateInto(out, text.substr(at, step), Z_SYNC_FLUSH, block);
			if (!SendAll(fd, block))
				return false;
		}
		return true;
	}
};

DeflatingServer::DeflatingServer(Script script, Deflation deflation) :
	fScript(std::move(script)),
	fDeflation(std::move(deflation)),
	fListener("deflating server", [this](int connection, int fd) { Serve(connection, fd); })
{}

DeflatingServer::~DeflatingServer() = default;

void DeflatingServer::Serve(int connection, int fd)
{
	Channel channel(fd);
	bool open = SendAll(fd, "* OK IMAP4rev1 ready\r\n");
	std::string line;
	while (open && ReceiveLineWith([&channel](char& c) { return channel.ReceiveByte(c); }, line)) {
		fListener.Record(connection, line);
		const Command command = ParseCommand(connection, line);
		const Reply reply = fScript(command);
		const std::string ok = command.tag + " OK";
		// The tagged OK may open the reply or follow untagged lines; after any other answer the
		// connection stays plain.
		if (!channel.deflating && command.text == "COMPRESS DEFLATE"
			&& (reply.bytes.starts_with(ok) || Contains(reply.bytes, "\n" + ok))) {
			fListener.Record(connection, "[DEFLATE]");
			channel.Start();
			// The OK itself must go out plain, so this reply bypasses Channel::Send, which would
			// deflate it now.
			std::string bytes = reply.bytes;
			if (!fDeflation.atOnce.empty())
				DeflateInto(channel.out, fDeflation.atOnce, Z_SYNC_FLUSH, bytes);
			open = SendAll(fd, bytes);
		} else
			open = channel.Send(reply.bytes, fDeflation);
		open = open && reply.then == Reply::Then::Continue;
		// Hold has already cleared open; waiting here keeps the socket from being shut down until
		// the teardown.
		if (reply.then == Reply::Then::Hold)
			fListener.WaitUntilStopping();
	}
	if (channel.corrupt)
		fListener.Record(connection, "[corrupt]");
}

std::vector<std::vector<std::string>> DeflatingServer::Transcript() const
{
	return fListener.Transcript();
}

std::vector<std::string> DeflatingServer::Lines(int connection) const
{
	return fListener.Lines(connection);
}

bool DeflatingServer::WaitUntilAllClosed(std::chrono::seconds limit)
{
	return fListener.WaitUntilAllClosed(limit);
}
