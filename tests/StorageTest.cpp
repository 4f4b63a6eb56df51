// The storage classes on a real file system (the build tree's, which holds
// user extended attributes), in a directory of their own; no privilege and
// no namespaces needed.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "BDirectory.h"
#include "BFile.h"
#include "BNodeInfo.h"

namespace {

class StorageTest : public testing::Test {
protected:
	void SetUp() override
	{
		std::string pattern = std::string(OSTREL_SCRATCH) + "/storage-XXXXXX";
		// mkdtemp writes the chosen name over the six X's in place, so it needs a writable string;
		// root is set only once the directory exists.
		ASSERT_NE(mkdtemp(pattern.data()), nullptr) << strerror(errno);
		root = pattern;
	}

	void TearDown() override { std::filesystem::remove_all(root); }

	// A complete file named name in directory, holding bytes.
	int Store(BDirectory& directory, const char* name, const std::string& bytes)
	{
		BFile file;
		if (const int status = directory.CreateTemporaryFile(&file); status != 0)
			return status;
		if (file.Write(bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
			return errno;
		// A refused Link returns its error here, and file is then destroyed without a name.
		return directory.Link(&file, name);
	}

	std::string Read(const std::string& name) const
	{
		std::ifstream file(root + "/" + name, std::ios::binary);
		std::ostringstream bytes;
		bytes << file.rdbuf();
		return bytes.str();
	}

	std::string root;
};

unsigned Mode(const std::string& path)
{
	// Zeroed so that a failed lstat gives mode 0, which matches none of the expected modes. lstat
	// reports a symbolic link itself, not its target.
	struct stat info {};
	lstat(path.c_str(), &info);
	return info.st_mode & 07777;
}

size_t Entries(const std::string& directory)
{
	// The iterator skips "." and ".." but counts other dot files, so an empty directory gives 0
	// and a hidden temporary file would show.
	return static_cast<size_t>(std::distance(
		std::filesystem::directory_iterator(directory), std::filesystem::directory_iterator()));
}

} // namespace

TEST_F(StorageTest, CreatesMissingDirectoriesPrivate)
{
	const std::string path = root + "/home/mail/imap";
	BDirectory directory;
	EXPECT_EQ(BDirectory::CreateDirectory(path.c_str(), &directory), 0);
	EXPECT_EQ(directory.InitCheck(), 0);
	// Parents made on the way must be as private as the last directory, so each level is checked.
	for (const std::string& made : {root + "/home", root + "/home/mail", path})
		EXPECT_EQ(Mode(made), 0700u) << made;
	EXPECT_EQ(BDirectory::CreateDirectory(path.c_str(), &directory), 0) << "existing already";

	std::ofstream(root + "/file") << "x";
	const std::string below = root + "/file/sub";
	EXPECT_EQ(BDirectory::CreateDirectory(below.c_str(), &directory), ENOTDIR);
	// The same object held a good directory before, so a failed call must replace its old status.
	EXPECT_EQ(directory.InitCheck(), ENOTDIR);
}

TEST_F(StorageTest, AFileHasItsNameOnlyOnceComplete)
{
	BDirectory directory(root.c_str());
	ASSERT_EQ(directory.InitCheck(), 0);
	{
		BFile file;
		ASSERT_EQ(directory.CreateTemporaryFile(&file), 0);
		// The count is needed: without it the string would end at the NUL, after 5 of the 9 bytes.
		const std::string bytes("one\r\n\0two", 9);
		ASSERT_EQ(file.Write(bytes.data(), bytes.size()), 9);
		EXPECT_EQ(Entries(root), 0u) << "nothing is visible while the file is written";
		EXPECT_EQ(file.Sync(), 0);
		ASSERT_EQ(directory.Link(&file, "message1"), 0);
		EXPECT_EQ(Read("message1"), bytes);
	}
	// The BFile is gone by now, so the name and mode checked here outlast the object that wrote
	// them.
	EXPECT_EQ(Mode(root + "/message1"), 0600u);
	EXPECT_TRUE(directory.Contains("message1"));
	EXPECT_FALSE(directory.Contains("message2"));
	{
		BFile abandoned;
		ASSERT_EQ(directory.CreateTemporaryFile(&abandoned), 0);
		ASSERT_EQ(abandoned.Write("lost", 4), 4);
	}
	EXPECT_EQ(Entries(root), 1u) << "a file never linked leaves nothing";
}

TEST_F(StorageTest, LinkNeverReplacesAName)
{
	struct Case {
		const char* why;
		void (*make)(const std::string& path);
	} cases[] = {
		{"a file", [](const std::string& path) { std::ofstream(path) << "mine"; }},
		{"a directory", [](const std::string& path) { mkdir(path.c_str(), 0700); }},
		{"a dangling symbolic link",
			[](const std::string& path) { ASSERT_EQ(symlink("nowhere", path.c_str()), 0); }},
	};
	BDirectory directory(root.c_str());
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		// The index comes from the element's address, giving taken-0 to taken-2 in table order.
		const std::string name = std::string("taken-") + std::to_string(&c - cases);
		c.make(root + "/" + name);
		// symlink_status does not follow links; status would report the dangling one as not found.
		const auto before = std::filesystem::symlink_status(root + "/" + name).type();
		EXPECT_EQ(Store(directory, name.c_str(), "new"), EEXIST);
		EXPECT_EQ(std::filesystem::symlink_status(root + "/" + name).type(), before);
		EXPECT_TRUE(directory.Contains(name.c_str()));
	}
	EXPECT_EQ(Read("taken-0"), "mine");
	// The link's target is relative to its own directory, so a create that followed it would have
	// made root/nowhere.
	EXPECT_FALSE(std::filesystem::exists(root + "/nowhere")) << "the link was not followed";
	EXPECT_EQ(Entries(root), 3u) << "no temporary file is left";
}

TEST_F(StorageTest, KeepsTheTypeInAUserAttribute)
{
	BDirectory directory(root.c_str());
	BFile file;
	ASSERT_EQ(directory.CreateTemporaryFile(&file), 0);
	BNodeInfo info;
	ASSERT_EQ(info.SetTo(&file), 0);
	// Set while the file has no name yet: the attribute belongs to the inode, so it must be there
	// as soon as Link gives the name.
	ASSERT_EQ(info.SetType("message/rfc822"), 0);
	ASSERT_EQ(directory.Link(&file, "typed"), 0);
	char value[64];
	const ssize_t size =
		getxattr((root + "/typed").c_str(), "user.mime_type", value, sizeof(value));
	ASSERT_GE(size, 0) << strerror(errno);
	// getxattr adds no terminating NUL, so the string is built from the returned size. The check
	// above keeps a -1 from being cast to a huge length.
	EXPECT_EQ(std::string(value, static_cast<size_t>(size)), "message/rfc822");

	BNodeInfo unset;
	EXPECT_EQ(unset.SetTo(nullptr), EINVAL);
	// The failed SetTo left no file attached, so there is nothing to write the type to.
	EXPECT_EQ(unset.SetType("text/plain"), EBADF);
}
