/*
 * kdrsim-confine: the last step of kdrsim before the command runs.
 *
 *   kdrsim-confine LIBRARY COMMAND [ARGS...]   confine, preload LIBRARY, exec COMMAND
 *   kdrsim-confine --verify                    confine, then exit 0
 *
 * Nothing that kdrsim starts may reach the real board:
 *   - no-new-privileges: a set-user-ID, set-group-ID or file-capability program
 *     gains nothing at exec, so the dynamic loader does not start it in secure
 *     mode and the simulator library is preloaded into it like any other (but
 *     for a file capability marked effective, +ep, which the kernel still starts
 *     in secure mode: it ignores the library and, holding nothing, reaches nothing);
 *   - CAP_SYS_RAWIO, where this process holds it (run by root), leaves the
 *     bounding, inheritable, ambient, permitted and effective sets, so that not
 *     even a statically linked program beneath can open the port device.
 * If a step fails, the command is not run: one line on standard error, status 2.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define PORT_RIGHT (1u << CAP_SYS_RAWIO)
#define SETPCAP_RIGHT (1u << CAP_SETPCAP)

static void refuse(const char *step) {
    fprintf(stderr, "kdrsim: cannot %s (%s); the command is not run\n", step, strerror(errno));
    exit(2);
}

static void confine(void) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) refuse("set no-new-privileges");

    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    memset(data, 0, sizeof data);
    if (syscall(SYS_capget, &header, data) != 0) refuse("read the capabilities");
    int holds = (data[0].permitted | data[0].effective | data[0].inheritable) & PORT_RIGHT;

    /* The bounding set can only be changed with CAP_SETPCAP; without it and
       without CAP_SYS_RAWIO, no-new-privileges alone keeps the right out of reach. */
    int bounded = prctl(PR_CAPBSET_READ, CAP_SYS_RAWIO, 0, 0, 0);
    if (bounded < 0) refuse("read the capability bounding set");
    if (bounded && (holds || (data[0].effective & SETPCAP_RIGHT)) &&
        prctl(PR_CAPBSET_DROP, CAP_SYS_RAWIO, 0, 0, 0) != 0)
        refuse("remove CAP_SYS_RAWIO from the bounding set");
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_RAWIO, 0, 0) != 0)
        refuse("remove CAP_SYS_RAWIO from the ambient set");
    if (holds) {
        data[0].permitted &= ~PORT_RIGHT;
        data[0].effective &= ~PORT_RIGHT;
        data[0].inheritable &= ~PORT_RIGHT;
        if (syscall(SYS_capset, &header, data) != 0)
            refuse("remove CAP_SYS_RAWIO from the permitted, effective and inheritable sets");
    }
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--verify") == 0) {
        confine();
        return 0;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: kdrsim-confine LIBRARY COMMAND [ARGS...] | --verify\n");
        return 2;
    }
    confine();
    const char *library = argv[1];
    const char *preload = getenv("LD_PRELOAD");
    size_t length = strlen(library) + (preload && *preload ? strlen(preload) + 1 : 0) + 1;
    char *value = malloc(length);
    if (value == NULL) refuse("build LD_PRELOAD");
    snprintf(value, length, "%s%s%s", library, preload && *preload ? ":" : "",
             preload && *preload ? preload : "");
    if (setenv("LD_PRELOAD", value, 1) != 0) refuse("set LD_PRELOAD");
    execvp(argv[2], argv + 2);
    /* As a shell reports a command it cannot run. */
    int status = errno == ENOENT ? 127 : 126;
    fprintf(stderr, "kdrsim: %s: %s\n", argv[2], strerror(errno));
    return status;
}
