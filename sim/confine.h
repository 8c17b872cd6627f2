/* The confinement that kdrsim-confine gives the command and kdrsim-board takes
 * for itself: no new privileges at exec, and CAP_SYS_RAWIO out of every set. */
#ifndef KDRSIM_CONFINE_H
#define KDRSIM_CONFINE_H

/* NULL when the process is confined; else the step that failed, as in "cannot
 * STEP", with errno set by the kernel's refusal. */
const char *confine_port_right(void);

#endif
