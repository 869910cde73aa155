#include "platform/module_image.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "support/unique_fd.h"

namespace ostral {
namespace {

#ifndef MFD_EXEC
// Kernels since 6.3 take this flag to ask for an executable memfd; older
// ones refuse it as unknown, and every memfd they make is executable.
constexpr unsigned int MFD_EXEC = 0x0010U;
#endif

constexpr int kImageSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
constexpr char kFallbackFolderName[] = "ostral45-modules";

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return false;
    written += static_cast<size_t>(put);
  }
  return true;
}

Sha256Digest DigestOf(std::span<const uint8_t> bytes) {
  Sha256 sha;
  sha.Update(bytes.data(), bytes.size());
  return sha.Finish();
}

const uint8_t *MapReadOnly(int fd, size_t size) {
  if (size == 0)
    return nullptr;
  void *data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  return data == MAP_FAILED ? nullptr : static_cast<const uint8_t *>(data);
}

std::shared_ptr<const ModuleImage> SealedMemoryImage(std::span<const uint8_t> bytes,
                                                     const Sha256Digest &digest, int &error) {
  int created = ::memfd_create("ostral45-module", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (created < 0 && errno == EINVAL)
    created = ::memfd_create("ostral45-module", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  UniqueFd fd(created);
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
    error = errno;
    return nullptr;
  }
  // A kernel set to make memfds non-executable does so without failing.
  if ((info.st_mode & S_IXUSR) == 0) {
    error = EACCES;
    return nullptr;
  }
  if (!WriteAll(fd.get(), bytes) || ::fcntl(fd.get(), F_ADD_SEALS, kImageSeals) != 0) {
    error = errno;
    return nullptr;
  }
  const uint8_t *data = MapReadOnly(fd.get(), bytes.size());
  if (data == nullptr && !bytes.empty()) {
    error = errno;
    return nullptr;
  }
  std::string loadPath = "/proc/self/fd/" + std::to_string(fd.get());
  return std::make_shared<const ModuleImage>(fd.release(), std::move(loadPath), digest, data, bytes.size(),
                                             true);
}

// The folder must be a directory of this user that nobody else may enter:
// the image in it is opened by name.
bool EnsurePrivateFolder(const std::filesystem::path &folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return false;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    return false;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    errno = EPERM;
    return false;
  }
  return true;
}

std::shared_ptr<const ModuleImage> FolderImage(const std::filesystem::path &folder,
                                               std::span<const uint8_t> bytes, const Sha256Digest &digest,
                                               int &error) {
  if (folder.empty() || !EnsurePrivateFolder(folder)) {
    error = folder.empty() ? ENOENT : errno;
    return nullptr;
  }
  const std::filesystem::path file = folder / (HexUpper(digest.data(), digest.size()) + ".so");
  std::string temporary = (folder / ".image-XXXXXX").string();
  const UniqueFd written(::mkostemp(temporary.data(), O_CLOEXEC));
  if (written.get() < 0) {
    error = errno;
    return nullptr;
  }
  // A file already under this name may be mapped by a running library, so
  // it is replaced by rename and never written to.
  if (!WriteAll(written.get(), bytes) || ::fchmod(written.get(), 0500) != 0 ||
      ::rename(temporary.c_str(), file.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    return nullptr;
  }
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  const uint8_t *data = fd.get() < 0 ? nullptr : MapReadOnly(fd.get(), bytes.size());
  if (data == nullptr && !bytes.empty()) {
    error = errno;
    return nullptr;
  }
  auto image = std::make_shared<const ModuleImage>(-1, file.string(), digest, data, bytes.size(), false);
  if (image->digest() != DigestOf(image->bytes())) {
    error = EIO;
    return nullptr;
  }
  return image;
}

std::filesystem::path DefaultFallbackFolder() {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr && runtime[0] == '/' ? std::filesystem::path(runtime) / kFallbackFolderName
                                                 : std::filesystem::path();
}

// Kept for the life of the process: the descriptors of images whose library
// the system would not unload. Closing one would let its number, and so its
// load path, name other bytes while the library under that name still runs.
void KeepForever(int fd) {
  static std::mutex mutex;
  static std::vector<int> kept;
  const std::lock_guard lock(mutex);
  kept.push_back(fd);
}

} // namespace

ModuleImage::ModuleImage(int fd, std::string loadPath, Sha256Digest digest, const uint8_t *data, size_t size,
                         bool sealedMemory)
    : fd_(fd), loadPath_(std::move(loadPath)), digest_(digest), data_(data), size_(size),
      sealedMemory_(sealedMemory) {}

ModuleImage::~ModuleImage() {
  if (data_ != nullptr)
    ::munmap(const_cast<uint8_t *>(data_), size_);
  if (fd_ < 0)
    return;
  if (void *still = ::dlopen(loadPath_.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
    ::dlclose(still);
    KeepForever(fd_);
    return;
  }
  ::close(fd_);
}

ModuleImageStore::ModuleImageStore() : ModuleImageStore(Options{}) {}

ModuleImageStore::ModuleImageStore(Options options) : options_(std::move(options)) {
  if (options_.fallbackFolder.empty())
    options_.fallbackFolder = DefaultFallbackFolder();
}

std::shared_ptr<const ModuleImage> ModuleImageStore::Acquire(const std::filesystem::path &file, int &error) {
  const auto bytes = ByteBuffer::ReadRegularFile(file);
  if (!bytes) {
    error = errno;
    return nullptr;
  }
  const Sha256Digest digest = DigestOf(bytes->bytes());
  const std::lock_guard lock(mutex_);
  std::erase_if(images_, [](const auto &entry) { return entry.second.expired(); });
  if (auto shared = images_[digest].lock())
    return shared;
  auto image = MakeImage(bytes->bytes(), digest, error);
  if (image)
    images_[digest] = image;
  else
    images_.erase(digest);
  return image;
}

std::shared_ptr<const ModuleImage> ModuleImageStore::MakeImage(const std::vector<uint8_t> &bytes,
                                                               const Sha256Digest &digest, int &error) {
  if (options_.useMemfd) {
    if (auto image = SealedMemoryImage(bytes, digest, error))
      return image;
  }
  return FolderImage(options_.fallbackFolder, bytes, digest, error);
}

} // namespace ostral
