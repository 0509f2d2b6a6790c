// Random-access reading of a file: a PATCH body reads its chunk's byte range
// without moving a shared position, so several readers can share one file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace kms::tus {

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to buf.size() bytes at `offset`; 0 means the end of the file.
  virtual Result<size_t> ReadAt(int64_t offset, std::span<char> buf) = 0;
};

// A file opened read-only, read with pread (safe for concurrent use).
class FileReaderAt : public ReaderAt {
 public:
  static Result<std::unique_ptr<FileReaderAt>> Open(const std::string& path);
  ~FileReaderAt() override;
  FileReaderAt(const FileReaderAt&) = delete;
  FileReaderAt& operator=(const FileReaderAt&) = delete;

  Result<size_t> ReadAt(int64_t offset, std::span<char> buf) override;
  // The file's current size.
  Result<int64_t> Size() const;

 private:
  FileReaderAt(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace kms::tus
