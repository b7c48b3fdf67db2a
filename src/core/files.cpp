/*
 * Wraps POSIX file calls so that failures come back as Error values, worded by errnoText from the
 * operation, the path and errno. Directory creation climbs to an existing ancestor, then makes the
 * missing levels on the way back down. Both writers push their bytes through writeAll; one
 * truncates the target in place, the other fills a temporary sibling and renames it last. Since
 * close and unlink may change errno, it is saved before any clean-up.
 */
#include "core/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

namespace orvik {

std::string errnoText(const std::string& op, const std::string& path, int err) {
  std::string m = std::strerror(err);
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return op + " " + path + ": " + m;
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string dirName(const std::string& path) {
  // A trailing slash is not stripped: "/a/b" gives "/a", but "/a/b/" gives "/a/b".
  auto p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool existsNotDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Error mkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error(errnoText("mkdir", dir, ENOTDIR));
  }
  std::string parent = dirName(dir);
  // mkdir makes one level only, so parents come first. For "/a/b/c" with just "/a" present, the
  // inner call makes "/a/b" before this one adds "c".
  if (parent != dir && parent != "." && parent != "/") {
    if (auto e = mkdirAll(parent, mode)) return e;
  }
  // EEXIST is success: another process may have made the directory since the stat, or the path
  // ends in a slash and the parent call made it.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Error(errnoText("mkdir", dir, errno));
  return {};
}

// Writes every byte, retrying short and interrupted writes; false with errno set on failure.
static bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

Error writeFile(const std::string& path, const std::string& data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error(errnoText("open", path, errno));
  if (!writeAll(fd, data)) {
    int e = errno;
    ::close(fd);
    return Error(errnoText("write", path, e));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return Error(errnoText("close", path, errno));
  return {};
}

Error writeFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
  // A sibling name keeps the rename within one file system. mkostemp overwrites the X's in tmp, so
  // later steps use the real name.
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp opens with O_CREAT | O_EXCL and mode 0600 under a name of its own choosing.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Error(errnoText("open", path, errno));
  auto fail = [&](const char* op) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error(errnoText(op, path, e));
  };
  if (!writeAll(fd, data)) return fail("write");
  // Flushed before the rename, so a crash cannot leave `path` naming data that never reached the
  // disk.
  if (::fsync(fd) != 0) return fail("sync");
  // Unlike the mode given to open, this one is not reduced by the umask.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  // The descriptor is given up even when close fails, so `fail`, which closes it again, is not
  // used from here on.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error(errnoText("close", path, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error(errnoText("rename", path, e));
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(errnoText("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error(errnoText("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace orvik
