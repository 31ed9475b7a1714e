/*
 * Measures, writes and reads files through an unformatted std::filebuf, turning failures into the
 * codes of ftp/codes.h. A failed open on a closed LocalFile leaves it closed, so the next Write or
 * Read reports the failure with its own code. Blocks follow one another from the position the open
 * set.
 */
#include "ftp/local_file.h"

#include "ftp/codes.h"

namespace qm::ftp {

int MeasureFile(const char* path, std::uint64_t* size) {
  std::filebuf f;
  if (path == nullptr || f.open(path, std::ios::in | std::ios::binary) == nullptr) {
    return kFileOpenFailed;
  }
  // The offset of the end, counted from the start, is the file's size.
  std::streampos end = f.pubseekoff(0, std::ios::end, std::ios::in);
  if (end == std::streampos(std::streamoff(-1))) {
    f.close();
    return kFileSeekFailed;
  }
  if (f.close() == nullptr) return kFileCloseFailed;
  *size = static_cast<std::uint64_t>(std::streamoff(end));
  return *size > 0 ? 1 : 0;
}

bool LocalFile::OpenForWriting(const char* path) {
  return path != nullptr &&
         file_.open(path, std::ios::out | std::ios::binary | std::ios::trunc) != nullptr;
}

bool LocalFile::OpenForAppending(const char* path) {
  return path != nullptr &&
         file_.open(path, std::ios::out | std::ios::binary | std::ios::app) != nullptr;
}

bool LocalFile::OpenForReading(const char* path, std::uint64_t offset) {
  if (path == nullptr || file_.open(path, std::ios::in | std::ios::binary) == nullptr) return false;
  if (offset == 0) return true;
  std::streampos at =
      file_.pubseekoff(static_cast<std::streamoff>(offset), std::ios::beg, std::ios::in);
  if (at == std::streampos(std::streamoff(-1))) {
    file_.close();  // then the first read reports the position
    return false;
  }
  return true;
}

int LocalFile::Write(const char* data, std::size_t length) {
  if (!file_.is_open()) return kFileWriteFailed;
  // The bytes may still sit in the filebuf's buffer after this, so a full disk can show only in
  // the result of Close.
  std::streamsize n = file_.sputn(data, static_cast<std::streamsize>(length));
  return n == static_cast<std::streamsize>(length) ? 1 : kFileWriteFailed;
}

int LocalFile::Read(char* data, std::size_t length) {
  // Blocks are read in turn: without an open file there is no position.
  if (!file_.is_open()) return kFileSeekFailed;
  std::streamsize n = file_.sgetn(data, static_cast<std::streamsize>(length));
  // A short last block counts as failed: with 10 bytes left, asking for 4096 gives
  // kFileReadFailed, so callers ask for exactly what remains.
  return n == static_cast<std::streamsize>(length) ? 1 : kFileReadFailed;
}

int LocalFile::Close() {
  if (!file_.is_open()) return 1;
  return file_.close() != nullptr ? 1 : kFileCloseFailed;
}

}  // namespace qm::ftp
