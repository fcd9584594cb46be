// Directory creation, mode text and path clean-up.
#include "core/fileutil.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "core/syserror.h"
#include "core/unique_fd.h"

namespace core {

Error MkdirAll(std::string_view path, mode_t mode) {
  // An empty path counts as done; the recursion below cannot pass one, because it needs a slash
  // after the first character.
  if (path.empty()) return Error();
  struct stat st;
  const std::string p(path);
  if (stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", p, ENOTDIR);
  }
  // Parent first, then this one.
  size_t end = p.size();
  while (end > 1 && p[end - 1] == '/') --end;
  // The search starts before any trailing slashes, so they do not count as a level: for "/a/b/"
  // end is 4, the slash found is at 2 and the parent is "/a".
  size_t slash = p.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(std::string_view(p).substr(0, slash), mode)) return err;
  }
  if (mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    // Another process may create the directory between the stat above and this mkdir, which is
    // still success. The error number was copied first because this stat can overwrite it.
    if (err == EEXIST && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", p, err);
  }
  return Error();
}

// The result is a view into `path`, so it is valid no longer than the text behind it.
std::string_view DirPart(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string ModeText(mode_t mode) {
  std::string out = "-";
  const char* rwx = "rwxrwxrwx";
  // The mask walks from the owner's read bit 0400 down to the others' execute bit 0001, in step
  // with the letters.
  for (int i = 0; i < 9; ++i) out += (mode & (0400 >> i)) ? rwx[i] : '-';
  return out;
}

Result<std::string> ReadFile(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", p, errno);
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may set errno itself.
      const int err = errno;
      ::close(fd);
      return PathError("read", p, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The path is empty because a descriptor does not tell its file's name.
      return PathError("write", "", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes path.size(), where substr still gives an empty element; i then moves past
  // the end and the loop stops.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      // A ".." removes the element before it. With nothing to remove it is dropped at the root but
      // kept in a relative path: "a/../../b" pushes and pops "a", keeps the second ".." and gives
      // "../b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(elem);
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Result<MappedFile> MappedFile::Open(std::string_view path) {
  const std::string name(path);
  const UniqueFd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  const size_t size = static_cast<size_t>(st.st_size);
  void* data = nullptr;
  // An empty file has nothing to map; the mapping outlives the descriptor.
  if (size > 0) {
    data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return PathError("mmap", path, errno);
  }
  return MappedFile(data, size);
}

// The source is left null and empty, so a mapping has one owner and is unmapped once.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this check a self-move would unmap the pages and then keep the pointer to them.
  if (this != &other) {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) munmap(data_, size_);
}

}  // namespace core
