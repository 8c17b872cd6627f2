// System calls made directly, where the C library's function adds nothing for a
// single-threaded run: with immediate binding the loader looks up every imported
// function at start-up, on every run, also where the run never calls it. Each one
// is the same kernel call as the C library's and fails the same way: -1 with errno
// set. Only calls that neither the simulated board nor the tests take over by
// symbol belong here (open, lseek, read, write, flock, close and the sleeps stay
// the C library's).
#pragma once

#include <ctime>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace kdr::kernel {

inline uid_t GetUid() { return static_cast<uid_t>(syscall(SYS_getuid)); }

inline int GetResUid(uid_t* real, uid_t* effective, uid_t* saved) {
  return static_cast<int>(syscall(SYS_getresuid, real, effective, saved));
}

inline int GetResGid(gid_t* real, gid_t* effective, gid_t* saved) {
  return static_cast<int>(syscall(SYS_getresgid, real, effective, saved));
}

// The C library's setresuid and setresgid also change every other thread's ids;
// there is no other thread.
inline int SetResUid(uid_t real, uid_t effective, uid_t saved) {
  return static_cast<int>(syscall(SYS_setresuid, real, effective, saved));
}

inline int SetResGid(gid_t real, gid_t effective, gid_t saved) {
  return static_cast<int>(syscall(SYS_setresgid, real, effective, saved));
}

inline int ClockGetTime(clockid_t clock, timespec* now) {
  return static_cast<int>(syscall(SYS_clock_gettime, clock, now));
}

// ppoll with no descriptors and no signal mask: a plain pause. The pause is taken
// by value: the kernel writes the time left into it.
inline int PollNothing(timespec pause) {
  return static_cast<int>(syscall(SYS_ppoll, nullptr, 0, &pause, nullptr, 0));
}

inline int FTruncate(int descriptor, off_t length) {
  return static_cast<int>(syscall(SYS_ftruncate, descriptor, length));
}

inline int Dup2(int descriptor, int target) {
  return static_cast<int>(syscall(SYS_dup2, descriptor, target));
}

inline int GetDescriptorFlags(int descriptor) {
  return static_cast<int>(syscall(SYS_fcntl, descriptor, F_GETFD));
}

}  // namespace kdr::kernel
