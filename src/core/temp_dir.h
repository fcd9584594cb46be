// For tests: a directory of the test's own, made by mkdtemp in the system's
// temporary directory ($TMPDIR, else /tmp), so tests that run side by side
// never share a name; removed with everything in it when the object ends in
// the process that made it. A process forked while the object lives (a death
// test's child) that ends through exit() runs the destructor of its copy: that
// leaves the directory, which still belongs to the parent.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fileutil.h"
#include "core/result.h"

namespace core {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "prendix_test") {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / (std::string(prefix) + ".XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror(("mkdtemp " + pattern).c_str());
      std::abort();
    }
    path_ = pattern;
    owner_ = getpid();
  }
  ~TempDir() {
    if (getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the directory.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  // The whole content of the file `name` inside the directory; empty when it
  // cannot be read.
  std::string Read(std::string_view name) const {
    Result<std::string> content = ReadFile(File(name));
    return content.ok() ? *content : std::string();
  }

 private:
  std::string path_;
  pid_t owner_ = 0;
};

}  // namespace core
