// Files past 2 and 4 GiB through each interface the program reads and
// writes files with: descriptors (stat, lseek, pread, pwrite, ftruncate),
// std::filesystem and file streams. On a 32-bit board (armhf) these hold
// only when everything is built with 64-bit file offsets; recordings,
// uploads and downloads grow that large.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

static_assert(sizeof(off_t) == 8, "the build must use 64-bit file offsets (_FILE_OFFSET_BITS=64)");

constexpr int64_t GiB = int64_t{1} << 30;

class LargeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ffv_large.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "big.bin";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path path_;
};

// A sparse file: its size costs no disk.
TEST_F(LargeFileTest, SizesAndOffsetsPastTwoAndFourGiB) {
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << errno;
  const int64_t size = 5 * GiB + 3;
  ASSERT_EQ(::ftruncate(fd, size), 0) << errno;

  struct Case {
    const char* name;
    int64_t at;
  } cases[] = {
      {"just below 2 GiB", 2 * GiB - 1}, {"at 2 GiB", 2 * GiB},
      {"just below 4 GiB", 4 * GiB - 3}, {"past 4 GiB", 4 * GiB + 1},
      {"the last bytes", size - 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string mark = std::string("m") + std::to_string(c.at % 100000);
    mark.resize(6, '.');
    ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), c.at), 6) << errno;
    char back[6] = {};
    ASSERT_EQ(::pread(fd, back, sizeof back, c.at), 6) << errno;
    EXPECT_EQ(std::string(back, 6), mark);
    EXPECT_EQ(::lseek(fd, c.at, SEEK_SET), c.at);

    // A stream seeks to the same byte and reads the same mark.
    std::ifstream in(path_, std::ios::binary);
    ASSERT_TRUE(in.seekg(c.at));
    std::string got(6, '\0');
    ASSERT_TRUE(in.read(got.data(), 6));
    EXPECT_EQ(got, mark);
  }

  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0) << errno;
  EXPECT_EQ(st.st_size, size);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0) << errno;
  EXPECT_EQ(st.st_size, size);
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), size);
  ::close(fd);

  EXPECT_EQ(fs::file_size(path_), static_cast<uintmax_t>(size));
  std::ifstream in(path_, std::ios::binary | std::ios::ate);
  EXPECT_EQ(static_cast<int64_t>(in.tellg()), size);

  // Appending past 4 GiB through a stream, then shrinking to 3 GiB.
  {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out << "tail";
    ASSERT_TRUE(out.flush());
  }
  EXPECT_EQ(fs::file_size(path_), static_cast<uintmax_t>(size + 4));
  fs::resize_file(path_, 3 * GiB);
  EXPECT_EQ(fs::file_size(path_), static_cast<uintmax_t>(3 * GiB));
}

}  // namespace
