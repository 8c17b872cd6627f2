// Copies of the drivers that gain rights at exec (set-user-ID, set-group-ID, a file
// capability), made by root in a test's scratch folder, and what /proc/PID/status
// shows of a run's rights.
#pragma once

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "fixture.h"

namespace kdrtest {

inline constexpr uid_t kCaller = 65534;  // an unprivileged user and group
inline constexpr uint32_t kPortRight = 1u << CAP_SYS_RAWIO;

enum class Grant { kSetUserIdRoot, kSetGroupIdRoot, kCapabilityPermitted, kCapabilityEffective };

inline const char* NameOf(Grant g) {
  switch (g) {
    case Grant::kSetUserIdRoot: return "set-user-ID root";
    case Grant::kSetGroupIdRoot: return "set-group-ID root";
    case Grant::kCapabilityPermitted: return "cap_sys_rawio+p";
    case Grant::kCapabilityEffective: return "cap_sys_rawio+ep";
  }
  return "";
}

inline bool IsCapability(Grant g) { return g == Grant::kCapabilityPermitted || g == Grant::kCapabilityEffective; }

// A copy of a built program, owned by root, with the grant applied; empty with the
// reason in *skip where this machine cannot make it.
inline std::string MakeCopy(const std::string& dir, const char* from, const std::string& name, Grant grant,
                            std::string* skip) {
  const std::string path = dir + "/" + name;
  CopyFile(from, path, 0755);
  struct statvfs fs;
  if (statvfs(dir.c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID)) {
    *skip = dir + " is mounted nosuid: neither the set-user-ID bit nor file capabilities apply";
    return {};
  }
  if (!IsCapability(grant)) {
    chmod(path.c_str(), grant == Grant::kSetUserIdRoot ? 04755 : 02755);
    return path;
  }
  // What setcap writes: the security.capability attribute, revision 2.
  vfs_cap_data data{};
  data.magic_etc = VFS_CAP_REVISION_2 | (grant == Grant::kCapabilityEffective ? VFS_CAP_FLAGS_EFFECTIVE : 0);
  data.data[0].permitted = kPortRight;
  if (setxattr(path.c_str(), "security.capability", &data, XATTR_CAPS_SZ_2, 0) != 0) {
    *skip = std::string("the file system refuses file capabilities: ") + strerror(errno);
    return {};
  }
  return path;
}

inline std::string StatusLine(const std::string& status, const std::string& key) {
  size_t at = status.find("\n" + key + ":\t");
  if (at == std::string::npos) return "(no " + key + " line)";
  at += key.size() + 3;
  return status.substr(at, status.find('\n', at) - at);
}

inline std::string Ids(unsigned real, unsigned effective, unsigned saved, unsigned fs) {
  return std::to_string(real) + "\t" + std::to_string(effective) + "\t" + std::to_string(saved) + "\t" +
         std::to_string(fs);
}

inline std::string CapabilitySet(uint64_t bits) {
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

// The bounding set of this test process, which a run it starts inherits and must
// leave as it is.
inline std::string CallersBoundingSet() {
  std::optional<std::string> status = ReadFile("/proc/self/status");
  return status ? StatusLine(*status, "CapBnd") : "(no status)";
}

}  // namespace kdrtest
