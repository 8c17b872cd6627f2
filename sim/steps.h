/* The simulated steps, as the entry points call them (kdrsim.c). */
#ifndef KDRSIM_STEPS_H
#define KDRSIM_STEPS_H

#include <stddef.h>

/* The descriptor is one the simulator handed out for "/dev/port". */
int is_sim(int fd);
int sim_open(int flags);
long long sim_seek(int fd, long long offset, int whence);
/* READ or WRITE of count bytes from the descriptor's port on, which moves on. */
long sim_transfer(int step, int fd, unsigned char *buf, size_t count);
/* pread, pwrite: the same from PORT, the descriptor's offset left as it is. */
long sim_transfer_at(int step, int fd, unsigned char *buf, size_t count, long long port);
int sim_flock(int fd, int op);
/* fcntl F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW on a simulated descriptor. */
struct flock;
int sim_range_lock(int fd, int cmd, struct flock *request);
int sim_close(int fd);
void sim_pause(unsigned long long microseconds);

#endif
