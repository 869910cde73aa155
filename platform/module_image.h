#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "support/byte_buffer.h"

namespace ostral {

// A private, unchangeable copy of one module file: the bytes that are
// checked are the bytes that are loaded. The copy is a sealed memfd (no
// write, grow, shrink or further seal); where the kernel refuses executable
// memfds it is a read-only file named by its digest in a folder of the
// user's own (0700), which is replaced by rename, never rewritten.
class ModuleImage {
public:
  ModuleImage(int fd, std::string loadPath, Sha256Digest digest, const uint8_t *data, size_t size,
              bool sealedMemory);
  ~ModuleImage();
  ModuleImage(const ModuleImage &) = delete;
  ModuleImage &operator=(const ModuleImage &) = delete;

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  const Sha256Digest &digest() const { return digest_; }
  // The path to open the image by ("/proc/self/fd/N" for a memfd).
  const std::string &loadPath() const { return loadPath_; }
  bool sealedMemory() const { return sealedMemory_; }

private:
  int fd_;
  std::string loadPath_;
  Sha256Digest digest_;
  const uint8_t *data_;
  size_t size_;
  bool sealedMemory_;
};

// One image per SHA-256 of the bytes, shared for as long as anyone holds it,
// so that loads of the same bytes share one loaded library; other bytes (an
// updated file) get an image and a load path of their own.
class ModuleImageStore {
public:
  struct Options {
    // Where images go when memfds cannot be executed; empty:
    // $XDG_RUNTIME_DIR/ostral45-modules (no runtime folder: no fallback).
    std::filesystem::path fallbackFolder{};
    bool useMemfd = true; // false: always the folder (tests)
  };
  ModuleImageStore();
  explicit ModuleImageStore(Options options);
  ModuleImageStore(const ModuleImageStore &) = delete;
  ModuleImageStore &operator=(const ModuleImageStore &) = delete;

  // Reads the file once. nullptr with an errno-style code in error when it
  // cannot be read or no image can be made.
  std::shared_ptr<const ModuleImage> Acquire(const std::filesystem::path &file, int &error);

private:
  std::shared_ptr<const ModuleImage> MakeImage(const std::vector<uint8_t> &bytes, const Sha256Digest &digest,
                                               int &error);

  Options options_;
  std::mutex mutex_;
  std::map<Sha256Digest, std::weak_ptr<const ModuleImage>> images_;
};

} // namespace ostral
