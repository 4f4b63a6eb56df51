#include "IMAPCompression.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "IMAPReader.h"

namespace {

// RFC 4978: raw DEFLATE, no zlib header, a window of 32 KiB.
constexpr int kWindowBits = -15;
constexpr int kMemoryLevel = 8;

// zlib counts in uInt.
constexpr size_t kMostAtOnce = UINT_MAX;

} // namespace

void IMAPCompression::EndInflate::operator()(z_stream_s* stream) const
{
	inflateEnd(stream);
	delete stream;
}

void IMAPCompression::EndDeflate::operator()(z_stream_s* stream) const
{
	deflateEnd(stream);
	delete stream;
}

IMAPCompression::IMAPCompression(size_t piece) :
	piece(std::clamp<size_t>(piece, 1, kMostAtOnce))
{
	auto inflater = std::unique_ptr<z_stream>(new (std::nothrow) z_stream{});
	if (inflater != nullptr && inflateInit2(inflater.get(), kWindowBits) == Z_OK)
		in.reset(inflater.release());
	auto deflater = std::unique_ptr<z_stream>(new (std::nothrow) z_stream{});
	if (deflater != nullptr
		&& deflateInit2(deflater.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits,
			   kMemoryLevel, Z_DEFAULT_STRATEGY)
			== Z_OK)
		out.reset(deflater.release());
	inflated.reset(new (std::nothrow) char[this->piece]);
}

IMAPCompression::~IMAPCompression() = default;

bool IMAPCompression::IsReady() const
{
	return in != nullptr && out != nullptr && inflated != nullptr;
}

void IMAPCompression::Give(const char* bytes, size_t size)
{
	in->next_in = reinterpret_cast<const Bytef*>(bytes);
	in->avail_in = static_cast<uInt>(std::min(size, kMostAtOnce));
}

bool IMAPCompression::Carry(std::string_view bytes)
{
	try {
		carried.assign(bytes);
	} catch (const std::bad_alloc&) {
		return false;
	}
	Give(carried.data(), carried.size());
	return true;
}

IMAPCompression::Inflated IMAPCompression::Inflate(IMAPReader& reader)
{
	if (failure != Inflated::Fed)
		return failure;
	for (;;) {
		const uInt before = in->avail_in;
		in->next_out = reinterpret_cast<Bytef*>(inflated.get());
		in->avail_out = static_cast<uInt>(piece);
		const int status = inflate(in.get(), Z_SYNC_FLUSH);
		const size_t produced = piece - in->avail_out;
		if (status == Z_MEM_ERROR)
			failure = Inflated::NoMemory;
		else if (status != Z_OK && status != Z_BUF_ERROR)
			failure = Inflated::Corrupt;
		if (produced > 0) {
			reader.Feed(inflated.get(), produced);
			return Inflated::Fed;
		}
		if (failure != Inflated::Fed)
			return failure;
		// Nothing came out: the input is used up, or it held only block
		// headers and empty blocks, and inflate goes on with the rest.
		if (in->avail_in == 0)
			return Inflated::NeedInput;
		if (in->avail_in == before)
			return failure = Inflated::Corrupt;
	}
}

bool IMAPCompression::Deflate(std::string_view bytes, std::string_view& deflated)
{
	try {
		sent.clear();
		do {
			const size_t now = std::min(bytes.size(), kMostAtOnce);
			out->next_in = reinterpret_cast<const Bytef*>(bytes.data());
			out->avail_in = static_cast<uInt>(now);
			bytes.remove_prefix(now);
			const int flush = bytes.empty() ? Z_SYNC_FLUSH : Z_NO_FLUSH;
			// With more room wanted, deflate goes on with the same flush.
			do {
				const size_t used = sent.size();
				const size_t room =
					std::min<size_t>(std::max<size_t>(out->avail_in, 64), kMostAtOnce / 2);
				sent.resize(used + room);
				out->next_out = reinterpret_cast<Bytef*>(sent.data() + used);
				out->avail_out = static_cast<uInt>(room);
				const int status = deflate(out.get(), flush);
				sent.resize(used + room - out->avail_out);
				if (status == Z_STREAM_ERROR)
					return false;
			} while (out->avail_out == 0 || out->avail_in > 0);
		} while (!bytes.empty());
	} catch (const std::bad_alloc&) {
		return false;
	}
	deflated = sent;
	return true;
}
