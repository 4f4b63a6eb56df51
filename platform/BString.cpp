#include "BString.h"

#include <cstring>

namespace {

int64_t PositionOf(size_t found)
{
	return found == std::string::npos ? -1 : static_cast<int64_t>(found);
}

} // namespace

BString::BString(const char* text)
	:
	fBytes(text != nullptr ? text : "")
{
}

BString::BString(const char* bytes, int64_t count)
	:
	fBytes(bytes, count > 0 ? static_cast<size_t>(count) : 0)
{
}

BString& BString::operator=(const char* text)
{
	fBytes = text != nullptr ? text : "";
	return *this;
}

BString& BString::operator<<(const char* text)
{
	if (text != nullptr)
		fBytes += text;
	return *this;
}

BString& BString::operator<<(const BString& other)
{
	fBytes += other.fBytes;
	return *this;
}

BString& BString::operator<<(char c)
{
	fBytes += c;
	return *this;
}

BString& BString::operator<<(int32_t number)
{
	fBytes += std::to_string(number);
	return *this;
}

BString& BString::operator<<(uint32_t number)
{
	fBytes += std::to_string(number);
	return *this;
}

BString& BString::operator+=(char c)
{
	fBytes += c;
	return *this;
}

BString& BString::Append(const char* bytes, int64_t count)
{
	if (count > 0)
		fBytes.append(bytes, static_cast<size_t>(count));
	return *this;
}

bool BString::operator==(const char* text) const
{
	return fBytes == (text != nullptr ? text : "");
}

int BString::Compare(const char* text, int64_t n) const
{
	if (n <= 0)
		return 0;
	const size_t count = static_cast<size_t>(n);
	if (fBytes.size() < count || strnlen(text, count) < count)
		return 1;
	return memcmp(fBytes.data(), text, count);
}

int64_t BString::FindFirst(char c) const
{
	return PositionOf(fBytes.find(c));
}

int64_t BString::FindFirst(char c, int64_t from) const
{
	if (from < 0)
		from = 0;
	if (from >= Length())
		return -1;
	return PositionOf(fBytes.find(c, static_cast<size_t>(from)));
}

int64_t BString::FindFirst(const char* text) const
{
	return PositionOf(fBytes.find(text));
}

int64_t BString::FindLast(char c) const
{
	return PositionOf(fBytes.rfind(c));
}

int64_t BString::FindLast(char c, int64_t before) const
{
	if (before < 0)
		return -1;
	return PositionOf(fBytes.rfind(c, static_cast<size_t>(before)));
}

BString& BString::CopyInto(BString& target, int64_t from, int64_t length) const
{
	if (&target == this) {
		BString copy(*this);
		return copy.CopyInto(target, from, length);
	}
	if (length <= 0 || from < 0 || from >= Length()) {
		target.fBytes.clear();
		return target;
	}
	target.fBytes.assign(fBytes, static_cast<size_t>(from), static_cast<size_t>(length));
	return target;
}
