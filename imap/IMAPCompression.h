#ifndef OSTREL_IMAPCOMPRESSION_H
#define OSTREL_IMAPCOMPRESSION_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class IMAPReader;
struct z_stream_s;

// COMPRESS=DEFLATE (RFC 4978) on one connection: raw DEFLATE (RFC 1951) both
// ways, with a 32 KiB window, no I/O of its own.
//
// What goes out is flushed to a byte boundary after every send, so that the
// server can read each command as it comes. What comes in is inflated at
// most piece bytes at a time, each piece fed to the reader only once the
// reader has used the last: a little input that inflates to much never
// needs more room than that. A failed allocation is an outcome, never an
// exception.
class IMAPCompression {
public:
	enum class Inflated {
		Fed, // the reader has the next inflated bytes
		NeedInput, // all input given is used: Give the next
		Corrupt, // no DEFLATE stream, or its end, which the protocol never has
		NoMemory,
	};

	explicit IMAPCompression(size_t piece);
	~IMAPCompression();

	IMAPCompression(const IMAPCompression&) = delete;
	IMAPCompression& operator=(const IMAPCompression&) = delete;

	// False when zlib found no memory to start; then nothing else works.
	bool IsReady() const;

	// The next compressed input, read in place: it must stay as it is until
	// Inflate gives NeedInput, the only time Give may come.
	void Give(const char* bytes, size_t size);
	// The same for bytes that the caller cannot keep (what came right after
	// the COMPRESS completion), copied; false when there is no room.
	bool Carry(std::string_view bytes);
	// Inflates the next piece of the input into the reader, which must have
	// used all it was fed. The bytes before a corruption or the stream's end
	// are fed first; the next call reports it, and so does every call after.
	Inflated Inflate(IMAPReader& reader);

	// bytes compressed and flushed, in deflated until the next Deflate;
	// false when there is no room.
	bool Deflate(std::string_view bytes, std::string_view& deflated);

private:
	struct EndInflate {
		void operator()(z_stream_s* stream) const;
	};
	struct EndDeflate {
		void operator()(z_stream_s* stream) const;
	};

	const size_t piece;
	std::unique_ptr<z_stream_s, EndInflate> in;
	std::unique_ptr<z_stream_s, EndDeflate> out;
	std::unique_ptr<char[]> inflated; // the piece the reader reads in place
	std::string carried;
	std::string sent; // the last Deflate's bytes
	Inflated failure = Inflated::Fed; // once the stream broke or ended
};

#endif
