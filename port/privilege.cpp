#include "port/privilege.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "failure/failure.h"
#include "kernel/calls.h"

namespace kdr {
namespace {

// The kernel's calls, not libcap: another shared library would cost every run,
// the ordinary ones too, its loading at start-up.
static_assert(CAP_SYS_RAWIO < 32, "the port right lies in the first word of the sets");
constexpr uint32_t kPortRight = 1u << CAP_SYS_RAWIO;

struct ExtraRights {
  bool held;        // the run started with more rights than its caller
  bool port_right;  // CAP_SYS_RAWIO is kept in the permitted set
  bool other_user;  // set-user-ID: the elevated user is the saved user id
  bool other_group; // set-group-ID: the elevated group is the saved group id
  uid_t caller_uid, elevated_uid;
  gid_t caller_gid, elevated_gid;
};

ExtraRights g_rights;

int GetPermitted(uint32_t* permitted) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) == -1) return errno;
  *permitted = data[0].permitted;
  return 0;
}

// The inheritable set is always left empty, which also empties the ambient set.
int SetCapabilities(uint32_t effective, uint32_t permitted) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  data[0].effective = effective;
  data[0].permitted = permitted;
  return syscall(SYS_capset, &header, data) == -1 ? errno : 0;
}

int Check(int result) { return result == -1 ? errno : 0; }

// The effective ids, and CAP_SYS_RAWIO in effect, raised or lowered in this order so
// that each call is one that the rights held at that moment allow.
int TakeRights() {
  int error = 0;
  if (g_rights.other_group) error = Check(kernel::SetResGid(-1, g_rights.elevated_gid, -1));
  if (error == 0 && g_rights.other_user) error = Check(kernel::SetResUid(-1, g_rights.elevated_uid, -1));
  if (error == 0 && g_rights.port_right) error = SetCapabilities(kPortRight, kPortRight);
  return error;
}

int GiveRightsBack() {
  int error = 0;
  if (g_rights.port_right) error = SetCapabilities(0, kPortRight);
  if (error == 0 && g_rights.other_user) error = Check(kernel::SetResUid(-1, g_rights.caller_uid, -1));
  if (error == 0 && g_rights.other_group) error = Check(kernel::SetResGid(-1, g_rights.caller_gid, -1));
  return error;
}

// The caller's effective ids in force, as the kernel shows them (the file-system
// ids follow the effective ones).
bool CallerIdsInForce(const ExtraRights& rights) {
  uid_t real_uid, effective_uid, saved_uid;
  gid_t real_gid, effective_gid, saved_gid;
  if (kernel::GetResUid(&real_uid, &effective_uid, &saved_uid) == -1) return false;
  if (kernel::GetResGid(&real_gid, &effective_gid, &saved_gid) == -1) return false;
  return effective_uid == rights.caller_uid && effective_gid == rights.caller_gid;
}

bool NoCapabilityInEffect() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) == -1) return false;
  return data[0].effective == 0 && data[1].effective == 0;
}

// After a rights call failed: every extra right that can still be given up is given
// up for good. True when the run may go on to its report, with nothing beyond the
// caller's rights in force.
bool GiveEveryRightUp(const ExtraRights& rights) {
  const bool capabilities_emptied = SetCapabilities(0, 0) == 0;
  // Each call is best effort: what counts is checked below, the ids then in force.
  if (rights.other_group) kernel::SetResGid(rights.caller_gid, rights.caller_gid, rights.caller_gid);
  if (rights.other_user) kernel::SetResUid(rights.caller_uid, rights.caller_uid, rights.caller_uid);
  return CallerIdsInForce(rights) && (capabilities_emptied || NoCapabilityInEffect());
}

// Every signal blocked, the mask in force before in *previous: no handler runs until
// it is set again. 0, or the error of the mask call, with nothing then blocked.
int BlockEverySignal(sigset_t* previous) {
  sigset_t all;
  sigfillset(&all);
  return sigprocmask(SIG_BLOCK, &all, previous) == -1 ? errno : 0;
}

// The rights gained at exec set aside, with every signal blocked (mask_error: the
// error of that block). A failed call gives every right up; where one stays in
// force, the run ends without a report.
int SetRightsAside(int mask_error) {
  uid_t real_uid, effective_uid, saved_uid;
  gid_t real_gid, effective_gid, saved_gid;
  // Without the caller's ids no right can be given up for certain.
  if (kernel::GetResUid(&real_uid, &effective_uid, &saved_uid) == -1) EndWithoutReport();
  if (kernel::GetResGid(&real_gid, &effective_gid, &saved_gid) == -1) EndWithoutReport();
  if (real_uid == 0) return 0;  // started by root: nothing beyond the caller's rights

  ExtraRights rights{};
  rights.held = true;
  rights.other_user = effective_uid != real_uid;
  rights.other_group = effective_gid != real_gid;
  rights.caller_uid = real_uid;
  rights.elevated_uid = effective_uid;
  rights.caller_gid = real_gid;
  rights.elevated_gid = effective_gid;

  uint32_t permitted = 0;
  int error = mask_error;
  if (error == 0) error = GetPermitted(&permitted);
  rights.port_right = (permitted & kPortRight) != 0;
  // Capabilities first, while the ids may still be root's; the saved ids keep the
  // elevated user and group, so that the permitted set survives the change of user.
  if (error == 0) error = SetCapabilities(0, rights.port_right ? kPortRight : 0);
  if (error == 0 && rights.other_group) error = Check(kernel::SetResGid(real_gid, real_gid, -1));
  if (error == 0 && rights.other_user) error = Check(kernel::SetResUid(real_uid, real_uid, -1));
  if (error != 0) {
    if (!GiveEveryRightUp(rights)) EndWithoutReport();
    return error;
  }
  g_rights = rights;
  return 0;
}

// The port right handed down by the parent instead of gained at exec (an ambient
// capability, as a service manager grants it): the kernel leaves such a run
// dumpable, with the right in effect throughout, so it is set aside as a gained one.
bool PortRightInherited() {
  uint32_t permitted = 0;
  return getuid() != 0 && GetPermitted(&permitted) == 0 && (permitted & kPortRight) != 0;
}

}  // namespace

int StartWithCallerRights() {
  // Set by the kernel exactly when the program gained ids or capabilities at exec.
  if (getauxval(AT_SECURE) == 0 && !PortRightInherited()) return 0;
  sigset_t previous;
  const int mask_error = BlockEverySignal(&previous);
  int error = SetRightsAside(mask_error);
  if (mask_error == 0) sigprocmask(SIG_SETMASK, &previous, nullptr);
  return error;
}

int OpenWithPortRight(const char* path, int flags) {
  if (!g_rights.held) return open(path, flags);
  // No signal handler, and so no failure report, runs while the rights are raised:
  // where the signals cannot be blocked, none is raised.
  sigset_t previous;
  const int mask_error = BlockEverySignal(&previous);
  if (mask_error != 0) RaiseIoError(mask_error);
  int descriptor = -1;
  int open_error = 0;
  int error = TakeRights();
  if (error == 0) {
    descriptor = open(path, flags);
    open_error = errno;
  }
  int back_error = GiveRightsBack();
  // Nothing is reported, nor formatted, while a right is in force.
  if (back_error != 0 && !GiveEveryRightUp(g_rights)) EndWithoutReport();
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (error == 0) error = back_error;
  if (error != 0) RaiseIoError(error);
  errno = open_error;
  return descriptor;
}

void GiveUpExtraRights() {
  if (!g_rights.held) return;
  // Giving up raises no right: where the signals cannot be blocked, it goes on without.
  sigset_t previous;
  const int mask_error = BlockEverySignal(&previous);
  // The descriptors opened with the right outlive it. Once the permitted set is
  // empty the kernel would let the caller attach to the process, open its
  // /proc/PID/fd entries, take them with pidfd_getfd or have its memory dumped; not
  // dumpable, none of these is allowed to anyone but root. Set first, so that no
  // moment is left open, and after the last change of the effective ids, which
  // would set it back.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == -1) EndWithoutReport();
  if (!GiveEveryRightUp(g_rights)) EndWithoutReport();
  g_rights.held = false;  // the caller's rights alone from here on
  if (mask_error == 0) sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace kdr
