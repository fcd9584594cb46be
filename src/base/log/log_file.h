// Log files: the candidate directories, file and link names, creation with
// the symbolic links, and the buffered writer of one severity's file with its
// header, trailer and rotation by size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/replaceable.h"
#include "core/result.h"

namespace logging {

// Size of each file's write buffer.
inline constexpr size_t kFileBufferBytes = 256 * 1024;

struct CreatedFile {
  int fd = -1;
  std::string path;
};

// Creates a new log file named for `tag` and `time`: in `directory` when it is
// not empty, else in the first candidate directory that works.
core::Result<CreatedFile> Create(std::string_view tag, core::Time time, std::string_view directory = {});

// "%s.%s.%s.log.%s.%04d%02d%02d-%02d%02d%02d.%d": program, host, user, tag,
// local date and time, process ID.
std::string LogFileName(std::string_view tag, core::Time time);

// log_dir, TEST_TMPDIR, TMPDIR, TMP, then the fixed directories: empty entries
// skipped, relative ones made absolute. Computed once per process.
const std::vector<std::string>& LogDirs();
// The same computation, for tests.
std::vector<std::string> ComputeLogDirs();
// The fixed directories tried last: "/export/hda3/tmp", then "/tmp". Tests
// replace them for a scope with directories of their own.
core::Replaceable<std::vector<std::string>()>& FixedLogDirs();

// One severity's log file and the buffered writer over it.
class SyncBuffer {
 public:
  explicit SyncBuffer(std::string tag) : tag_(std::move(tag)) {}
  ~SyncBuffer();
  SyncBuffer(const SyncBuffer&) = delete;
  SyncBuffer& operator=(const SyncBuffer&) = delete;

  // Finishes the current file (if any) with the name of the next one, makes a
  // new file at `now` and writes its header.
  core::Error RotateFile(core::Time now);
  // Writes into the buffer, rotating first when the file would reach the
  // rotation size and a new clock second has begun since the file was made.
  core::Error Write(std::string_view data);
  // Writes the buffered bytes to the file.
  core::Error Flush();
  // A descriptor duplicate of the current file for a commit outside the
  // sink's lock; -1 when there is none.
  int DupFile() const;

  const std::vector<std::string>& names() const { return names_; }

 private:
  void FinishCurrent(const std::string& next_path);
  core::Error WriteHeader(core::Time now, const std::string& previous);

  std::string tag_;
  std::vector<char> buffer_;
  size_t buffered_ = 0;
  int fd_ = -1;
  std::vector<std::string> names_;
  uint64_t nbytes_ = 0;
  core::Time made_at_{};
};

// The seven header lines of a new file made at `now`.
std::string FileHeader(core::Time now, std::string_view previous);

}  // namespace logging
