// The local side of a transfer: plain byte files, no text translation.
// Paths are the host's texts in its code page, passed to the system as
// they are.
#ifndef QM_FTP_LOCAL_FILE_H_
#define QM_FTP_LOCAL_FILE_H_

#include <cstdint>
#include <fstream>

namespace qm::ftp {

// Measures a file: kFileOpenFailed, kFileSeekFailed or kFileCloseFailed;
// else 1 with *size set when the file holds bytes, 0 when it is empty.
int MeasureFile(const char* path, std::uint64_t* size);

// A file being written or read in blocks.
class LocalFile {
 public:
  // Created or truncated ("wb"); a failure shows at the first write.
  bool OpenForWriting(const char* path);
  // Kept, written on at its end ("ab"); a failure shows at the first write.
  bool OpenForAppending(const char* path);
  // From `offset` ("rb"); a failure shows at the first read.
  bool OpenForReading(const char* path, std::uint64_t offset = 0);
  bool IsOpen() const { return file_.is_open(); }

  // Appends the bytes: 1, or kFileWriteFailed when no file is open or not
  // all of them were written.
  int Write(const char* data, std::size_t length);
  // Reads the next `length` bytes: 1, kFileSeekFailed when the position
  // cannot be established, kFileReadFailed when fewer bytes arrive.
  int Read(char* data, std::size_t length);
  // 1, or kFileCloseFailed.
  int Close();

 private:
  std::filebuf file_;
};

}  // namespace qm::ftp

#endif  // QM_FTP_LOCAL_FILE_H_
