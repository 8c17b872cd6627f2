/* No new privileges, and CAP_SYS_RAWIO out of reach: what kdrsim-confine sets
 * for the command and kdrsim-board for itself before it opens any file.
 *   - no-new-privileges: a set-user-ID, set-group-ID or file-capability program
 *     gains nothing at exec;
 *   - CAP_SYS_RAWIO, where this process holds it (run by root), leaves the
 *     bounding, inheritable, ambient, permitted and effective sets, so that
 *     nothing beneath can open the port device. */
#define _GNU_SOURCE
#include "confine.h"

#include <linux/capability.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define PORT_RIGHT (1u << CAP_SYS_RAWIO)
#define SETPCAP_RIGHT (1u << CAP_SETPCAP)

const char *confine_port_right(void)
{
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return "set no-new-privileges";

    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    memset(data, 0, sizeof data);
    if (syscall(SYS_capget, &header, data) != 0)
        return "read the capabilities";
    unsigned holds = (data[0].permitted | data[0].effective | data[0].inheritable) & PORT_RIGHT;

    /* The bounding set can only be changed with CAP_SETPCAP; without it and
       without CAP_SYS_RAWIO, no-new-privileges alone keeps the right out of reach. */
    int bounded = prctl(PR_CAPBSET_READ, CAP_SYS_RAWIO, 0, 0, 0);
    if (bounded < 0)
        return "read the capability bounding set";
    if (bounded && (holds || (data[0].effective & SETPCAP_RIGHT)) &&
        prctl(PR_CAPBSET_DROP, CAP_SYS_RAWIO, 0, 0, 0) != 0)
        return "remove CAP_SYS_RAWIO from the bounding set";
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_RAWIO, 0, 0) != 0)
        return "remove CAP_SYS_RAWIO from the ambient set";
    if (holds) {
        data[0].permitted &= ~PORT_RIGHT;
        data[0].effective &= ~PORT_RIGHT;
        data[0].inheritable &= ~PORT_RIGHT;
        if (syscall(SYS_capset, &header, data) != 0)
            return "remove CAP_SYS_RAWIO from the permitted, effective and inheritable sets";
    }
    return NULL;
}
