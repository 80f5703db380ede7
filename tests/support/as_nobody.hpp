// Runs a piece of a test as the unprivileged user "nobody", in a forked child: root reads every
// file whatever its mode, so a file that a player's own user cannot read is only unreadable to a
// process without root's rights. The child's report and what it wrote on stderr come back.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarn::test {

struct NobodyRun {
  int exit_code = -1;
  std::string report;  // what the body answered
  std::string err;     // what the child wrote on stderr
};

inline uid_t nobody_uid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}
inline gid_t nobody_gid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_gid : 65534;
}

inline std::string slurp_fd(int fd) {
  std::string out;
  char buffer[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Nothing when this process cannot become another user (it is not root).
inline std::optional<NobodyRun> run_as_nobody(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return std::nullopt;
  char report_name[] = "/tmp/tarn-nobody-report-XXXXXX";
  char err_name[] = "/tmp/tarn-nobody-err-XXXXXX";
  const int report_fd = ::mkstemp(report_name);
  const int err_fd = ::mkstemp(err_name);
  if (report_fd < 0 || err_fd < 0) return std::nullopt;
  ::unlink(report_name);
  ::unlink(err_name);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err_fd, STDERR_FILENO);
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_gid()) != 0 || ::setuid(nobody_uid()) != 0) ::_exit(90);
    const std::string report = body();
    std::fflush(nullptr);
    if (::write(report_fd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) ::_exit(91);
    ::_exit(0);
  }
  NobodyRun run;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  run.report = slurp_fd(report_fd);
  run.err = slurp_fd(err_fd);
  ::close(report_fd);
  ::close(err_fd);
  return run;
}

// A folder under /tmp that "nobody" owns (and so can write), removed with its content at the end.
class NobodysFolder {
 public:
  NobodysFolder() {
    char name[] = "/tmp/tarn-nobody-XXXXXX";
    if (::mkdtemp(name)) path_ = name;
    if (!path_.empty() && ::geteuid() == 0) (void)::chown(path_.c_str(), nobody_uid(), nobody_gid());
  }
  ~NobodysFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The two ways a player's settings file ends up unreadable to the player's own user.
struct UnreadableFile {
  const char* what;
  uid_t owner;
  mode_t mode;
  bool reader_can_fix;  // the file is the reader's own: it can give itself access back
};
inline std::vector<UnreadableFile> unreadable_files() {
  return {
      {"mode 000, the reader's own", nobody_uid(), 0000, true},
      {"owned by root, mode 600", 0, 0600, false},
  };
}

// Writes `bytes` into `path` and gives it the case's owner and mode; false when that fails.
inline bool write_unreadable(const std::filesystem::path& path, const std::string& bytes, const UnreadableFile& c) {
  std::ofstream(path) << bytes;
  return ::chown(path.c_str(), c.owner, c.owner == 0 ? 0 : nobody_gid()) == 0 && ::chmod(path.c_str(), c.mode) == 0;
}

// Whether `path` still has the case's owner and mode.
inline bool kept_as_made(const std::filesystem::path& path, const UnreadableFile& c) {
  struct stat seen {};
  return ::stat(path.c_str(), &seen) == 0 && seen.st_uid == c.owner && (seen.st_mode & 07777) == c.mode;
}

}  // namespace tarn::test
