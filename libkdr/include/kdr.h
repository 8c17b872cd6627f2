/* libkdr: the KDR data-acquisition board from C and C++ programs.
 *
 * The library holds no right to the board: it starts one `kdr session`
 * process and speaks to it, so the rights are those of the kdr program.
 *
 * Every call returns KDR_OK (0) or a negative code (KDR_E...). After a
 * failure, kdr_last_report() gives the whole report of the calling thread's
 * last failure on that board.
 *
 * Threads: one board may be shared by the threads of a process. Its calls
 * are made one at a time (a call waits for the one in hand to end); the
 * answer of each call goes to the thread that made it. A sampling run
 * (kdr_sample_*) is used by one thread at a time. Boards in other threads
 * and other processes are kept apart by the board lock, which every board
 * operation holds from its first port access to its last.
 *
 * Processes: the library installs no signal handler, never lets SIGPIPE
 * reach the caller, marks all its descriptors close-on-exec and leaves no
 * zombie. A child made by fork() gets a session of its own at its first call
 * on an inherited board; fork while no other thread is in a call.
 */
#ifndef KDR_H
#define KDR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KDR_VERSION_MAJOR 1
#define KDR_VERSION_MINOR 0

/* Return codes. */
#define KDR_OK 0
#define KDR_EINVAL (-1)  /* an argument out of range: nothing was sent */
#define KDR_EBUSY (-2)   /* another program held the board for 2 s (Erreur E/S 11): try again */
#define KDR_EACCESS (-3) /* no access to /dev/port (codes 13 and 1, or kernel lockdown) */
#define KDR_ENODEV (-4)  /* no port device, or the kdr program is missing */
#define KDR_EENDED (-5)  /* the session ended before it answered; the next call starts a new one */
#define KDR_EIO (-6)     /* any other failure of a board operation */
#define KDR_ESYSTEM (-7) /* the caller's own resources: processes, descriptors, memory */
/* kdr_sample_next(): the sampling run has made all its records. */
#define KDR_END 1

/* The board's channels. */
#define KDR_ANALOG_INPUTS 8   /* 0 to 7: 0 to 2.46 V, raw 0 to 255 */
#define KDR_ANALOG_OUTPUTS 2  /* 0 and 1: 0 to 9 V, raw 0 to 255 */
#define KDR_DIGITAL_CHANNELS 16 /* inputs 0 to 15, outputs 0 to 15 */
/* The size of a buffer that kdr_title() and kdr_detail() accept at least. */
#define KDR_TEXT_MAX 256

typedef struct kdr_board kdr_board;

/* Starts `kdr session`: the program named by the environment variable
 * KDR_PROGRAM, or `kdr` found on PATH. When launcher is a non-empty
 * NULL-terminated list, the program runs under it (for the simulated board:
 * {"kdrsim", "--board", "board.txt", "--", NULL}). On failure *board is NULL
 * and kdr_last_report(NULL) says why. */
int kdr_open(kdr_board **board, const char *const *launcher);
/* Ends the session once it has finished the request in hand, and frees the
 * board. NULL is accepted. */
void kdr_close(kdr_board *board);

/* Analog input channel (0 to 7) in volts, 5 decimals, as the board's ead reads it. */
int kdr_read_analog(kdr_board *board, int channel, double *volts);
/* Analog input channel (0 to 7) as its raw byte, 0 to 255. */
int kdr_read_analog_raw(kdr_board *board, int channel, int *value);
/* Drives analog output channel (0 or 1) to volts (0 to 9 V): the nearest byte,
 * an exact half to the even byte. *written (may be NULL) gets the volts of
 * that byte. The board has no read-back: keep your own record. */
int kdr_write_analog(kdr_board *board, int channel, double volts, double *written);
/* Drives analog output channel (0 or 1) with the raw byte value (0 to 255). */
int kdr_write_analog_raw(kdr_board *board, int channel, int value);
/* Digital input channel (0 to 15): *on is 1 when it is on, else 0. */
int kdr_read_digital(kdr_board *board, int channel, int *on);
/* The 16 digital inputs as a mask, bit n for input n, in one batch (the
 * inputs are read one after the other, not at one instant). */
int kdr_read_digital_all(kdr_board *board, unsigned *mask);
/* Sets (on 1) or clears (on 0) digital output channel (0 to 15); the others keep their state. */
int kdr_write_digital(kdr_board *board, int channel, int on);
/* The state of digital output channel (0 to 15) as the output port holds it. */
int kdr_digital_output(kdr_board *board, int channel, int *on);
/* The board's name and the driver's description, in UTF-8, NUL-terminated;
 * size must be at least KDR_TEXT_MAX. */
int kdr_title(kdr_board *board, char *text, size_t size);
int kdr_detail(kdr_board *board, char *text, size_t size);

/* Batches: several requests written at once, their answers read after, so
 * that sixteen operations cost about one round trip. Every request is checked
 * before anything is sent. Each gets its own status; the batch returns KDR_OK
 * or the status of its first failed request. */
enum kdr_operation {
  KDR_READ_ANALOG,      /* result: volts */
  KDR_READ_ANALOG_RAW,  /* result: the byte */
  KDR_WRITE_ANALOG,     /* value: volts; result: the volts written */
  KDR_WRITE_ANALOG_RAW, /* value: the byte; result: the byte */
  KDR_READ_DIGITAL,     /* result: 0 or 1 */
  KDR_WRITE_DIGITAL,    /* value: 0 or 1; result: the value */
  KDR_DIGITAL_OUTPUT    /* result: 0 or 1 */
};
struct kdr_request {
  enum kdr_operation operation;
  int channel;
  double value;
  double result; /* set by the batch */
  int status;    /* set by the batch: KDR_OK or a code */
};
int kdr_batch(kdr_board *board, struct kdr_request *requests, size_t count);

/* Sampling at a set rate by a `kdr sample` run of its own (the board's
 * session stays free). channels: a list such as "ead0-3,eb0": ead0-ead7
 * (volts), ea0-ea7 (raw byte), eb0-eb15 (digital inputs, 0 or 1), sb0-sb15
 * (digital outputs, 0 or 1). rate in scans per second; count scans, or 0
 * until kdr_sample_close(). Close a run before its board. A rate the board
 * cannot reach is refused at the first kdr_sample_next() (KDR_EINVAL, the
 * highest rate in the report). */
#define KDR_SAMPLE_CHANNELS_MAX 48
typedef struct kdr_sampling kdr_sampling;
struct kdr_record {
  unsigned long long seq;    /* from 0 */
  double monotonic;          /* the scan's start, CLOCK_MONOTONIC seconds */
  double time;               /* the same moment, seconds since the epoch (UTC) */
  unsigned long long missed; /* scans that could not keep the rate since the record before */
  size_t count;              /* values, one per channel, in the list's order */
  double values[KDR_SAMPLE_CHANNELS_MAX];
};
int kdr_sample_open(kdr_sampling **sampling, kdr_board *board, const char *channels, double rate,
                    unsigned long count);
/* KDR_OK and the next record, KDR_END when the run has made all its
 * records, or a negative code when it failed. */
int kdr_sample_next(kdr_sampling *sampling, struct kdr_record *record);
/* Ends the run (after its current scan) and frees it. NULL is accepted. */
void kdr_sample_close(kdr_sampling *sampling);

/* A fixed text for a code. */
const char *kdr_strerror(int code);
/* The whole report of the calling thread's last failure on board (of
 * kdr_open() with NULL): what happened and what to do, never empty after a
 * failure. Valid until that thread's next call on the board. */
const char *kdr_last_report(kdr_board *board);

#ifdef __cplusplus
}
#endif

#endif
