// Module images and the dependency check, over real shared libraries built
// for the tests.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "loader/elf_dependencies.h"
#include "platform/module_image.h"
#include "tests/loader/loader_test_util.h"

namespace ostral::test {
namespace {

namespace fs = std::filesystem;

using GetVersionFunction = int32_t (*)();

// Opens the image as the binding does and calls the test module's export.
std::optional<int32_t> VersionThroughImage(const ModuleImage &image) {
  void *handle = ::dlopen(image.loadPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
    return std::nullopt;
  const auto function = reinterpret_cast<GetVersionFunction>(::dlsym(handle, "GetVersion"));
  const std::optional<int32_t> version = function ? std::optional(function()) : std::nullopt;
  ::dlclose(handle);
  return version;
}

class ModuleImageTest : public testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    fs::copy_file(LOADER_TEST_MODULE, module_);
    if (!GetParam())
      options_.fallbackFolder = runtime_.path() / "images";
    options_.useMemfd = GetParam();
  }
  TempDir folder_;
  TempDir runtime_;
  fs::path module_ = folder_.path() / "ZELCCapiATL.dll";
  ModuleImageStore::Options options_;
};

TEST_P(ModuleImageTest, TheImageKeepsTheBytesItWasMadeOfWhateverHappensToTheFile) {
  ModuleImageStore store(options_);
  int error = 0;
  const auto image = store.Acquire(module_, error);
  ASSERT_TRUE(image) << error;
  const std::vector<uint8_t> original = ReadBytes(module_);
  EXPECT_EQ(std::vector<uint8_t>(image->bytes().begin(), image->bytes().end()), original);
  EXPECT_EQ(image->sealedMemory(), GetParam());

  WriteBytes(module_, FillerBytes(original.size(), 7)); // rewritten in place
  EXPECT_EQ(std::vector<uint8_t>(image->bytes().begin(), image->bytes().end()), original);
  ASSERT_EQ(::truncate(module_.c_str(), 0), 0);
  EXPECT_EQ(VersionThroughImage(*image), 1);
  fs::remove(module_);
  EXPECT_EQ(VersionThroughImage(*image), 1);

  // Nobody writes to the image itself either: a memfd is sealed against it
  // (even for root), a folder image has no write permission.
  const int fd = ::open(image->loadPath().c_str(), GetParam() ? O_WRONLY : O_RDONLY);
  ASSERT_GE(fd, 0);
  if (GetParam()) {
    EXPECT_EQ(::fcntl(fd, F_GET_SEALS), F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    EXPECT_EQ(::write(fd, "x", 1), -1);
    EXPECT_EQ(::ftruncate(fd, 0), -1);
  } else {
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0500u);
  }
  ::close(fd);
}

TEST_P(ModuleImageTest, SameBytesShareOneImageOtherBytesGetTheirOwn) {
  ModuleImageStore store(options_);
  int error = 0;
  const auto first = store.Acquire(module_, error);
  const auto again = store.Acquire(module_, error);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first, again);

  std::vector<uint8_t> updated = ReadBytes(module_);
  updated.push_back(0); // still loadable, other bytes
  WriteBytes(module_, updated);
  const auto other = store.Acquire(module_, error);
  ASSERT_TRUE(other);
  EXPECT_NE(other, first);
  EXPECT_NE(other->loadPath(), first->loadPath());
  EXPECT_NE(other->digest(), first->digest());
  EXPECT_EQ(VersionThroughImage(*other), 1);
  EXPECT_EQ(VersionThroughImage(*first), 1);
}

TEST_P(ModuleImageTest, AMissingFileGivesNoImageAndItsError) {
  ModuleImageStore store(options_);
  int error = 0;
  EXPECT_FALSE(store.Acquire(folder_.path() / "absent.dll", error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(store.Acquire(folder_.path(), error)) << "a folder is no module";
}

INSTANTIATE_TEST_SUITE_P(SealedMemoryAndFolder, ModuleImageTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &param) {
                           return param.param ? "SealedMemfd" : "PrivateFolder";
                         });

TEST(ModuleImageFolder, IsPrivateNamedByDigestAndRefusedWhenOthersCanEnter) {
  TempDir folder;
  TempDir runtime;
  const fs::path module = folder.path() / "ZELCCARD.dll";
  fs::copy_file(LOADER_TEST_MODULE, module);
  const fs::path images = runtime.path() / "images";
  ModuleImageStore store({.fallbackFolder = images, .useMemfd = false});
  int error = 0;
  const auto image = store.Acquire(module, error);
  ASSERT_TRUE(image) << error;
  struct stat info {};
  ASSERT_EQ(::stat(images.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::path(image->loadPath()).parent_path(), images);
  EXPECT_EQ(fs::path(image->loadPath()).filename().string().size(), 64u + 3u) << "hex digest + .so";

  const fs::path shared = runtime.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all);
  ModuleImageStore open({.fallbackFolder = shared, .useMemfd = false});
  EXPECT_FALSE(open.Acquire(module, error));
  EXPECT_EQ(error, EPERM);
}

TEST(DependencyRefusal, OnlySystemLibrariesFoundByTheSystemSearch) {
  TempDir agentDir;
  struct Case {
    const char *name;
    const char *library;
    bool helperInAgentFolder;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"plain module", INTEGRITY_GENUINE_MODULE, true, std::nullopt},
      {"RUNPATH $ORIGIN", INTEGRITY_ORIGIN_MODULE, false, "RUNPATH $ORIGIN:$ORIGIN/../helper"},
      {"needs a library of the agent folder", INTEGRITY_NEEDS_HELPER_MODULE, true,
       "NEEDED libostral_integrity_helper.so is in the agent folder"},
      {"needs a library found elsewhere", INTEGRITY_NEEDS_HELPER_MODULE, false, std::nullopt},
      {"auxiliary filter named by path", INTEGRITY_FILTER_MODULE, false,
       std::string("AUXILIARY by path ") + INTEGRITY_HELPER},
  };
  for (const Case &c : cases) {
    fs::remove(agentDir.path() / "libostral_integrity_helper.so");
    if (c.helperInAgentFolder)
      fs::copy_file(INTEGRITY_HELPER, agentDir.path() / "libostral_integrity_helper.so");
    EXPECT_EQ(DependencyRefusal(ReadBytes(c.library), agentDir.path()), c.refusal) << c.name;
  }
}

TEST(DependencyRefusal, DamagedHeadersAreRefusedAndOtherFormatsLeftToTheLoader) {
  TempDir agentDir;
  std::vector<uint8_t> image = ReadBytes(INTEGRITY_GENUINE_MODULE);
  std::vector<uint8_t> cut(image.begin(), image.begin() + 80);
  EXPECT_EQ(DependencyRefusal(cut, agentDir.path()), "malformed ELF program headers");
  EXPECT_EQ(DependencyRefusal(FillerBytes(4096, 3), agentDir.path()), std::nullopt);
  const std::vector<uint8_t> pe = {'M', 'Z', 0, 0};
  EXPECT_EQ(DependencyRefusal(pe, agentDir.path()), std::nullopt);
}

} // namespace
} // namespace ostral::test
