/* Self-test of the simulated board.
 *
 *   kdrsim_selftest LIBRARY WRAPPER [STATIC_PROGRAM]
 *       runs the cases below, each in a fresh process, and reports every mismatch
 *       (the library's directory holds kdrsim-confine too)
 *   kdrsim_selftest child OP...
 *       performs port accesses the way a driver does and prints what the calls
 *       returned, so a case can check the answers as well as the trace
 *
 * Child operations (one argument each):
 *   open[:FLAGS]  open "/dev/port" (O_RDWR unless FLAGS), also open64, openat,
 *                 openat64, open_2, open64_2, openat_2, openat64_2
 *   seek:P  seekcur:P  seekend:P      lseek on the open descriptor
 *   read[:N]  write:V[,V...]  close   transfers and close
 *   pread:P[:N]  pwrite:P:V[,V...]    positioned transfers at port P, also
 *                 pread64, pread_chk, pread64_chk (count N, the buffer 16), pwrite64
 *   usleep:US  nanosleep:NS  clocksleep:NS  clockabs:NS (until NS from now)
 *   pathopen:PATH   open PATH read-write: "PATH opened" or "PATH not opened"
 *   closefd:N       close descriptor N (not the port device)
 *   passthrough:F   create file F, write, seek, read it back: must not be simulated
 *   clock  since:MS  within:MS        elapsed time since "clock", at least / under MS
 *   alarm:MS        SIGALRM after MS, with a handler that returns
 *   nofile:N        lower the descriptor limit to N
 *   wakeable        SIGUSR1 gets a handler that returns (it ends a hold early)
 *   lockopen  flock:OP  lockclose     the board lock's own descriptor, as the
 *                                     drivers open it, flock on it, close
 *   flockfd:OP      flock on the descriptor of the last open
 *   flip:P:B:N      N times: lock the board, read port P, write it back with
 *                   bit B flipped, unlock, as a driver's read-modify-write
 */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "selftest.h"


/* ---- cases --------------------------------------------------------------- */

enum { PRELOAD = 1, STATE = 2, PROBE = 4 };

/* One row of the table below, run by run_case in a process of its own. Each string but name, board
   and trace goes through expand first, so paths known only at run time can stand in it. Rows run
   in table order, and run_case leaves state.bin in place between them, so a row with STATE starts
   from what the rows before it left there. */
struct test_case {
    const char *name;
    /* A sum of the bits above. The rows that go through the wrapper have 0, because there the
       wrapper has to set the variables itself, and that is what those rows test. */
    int env;           /* PRELOAD: LD_PRELOAD and board/trace variables set directly */
    const char *board; /* board.txt content; NULL: no board file */
    /* %S this program, %W wrapper, %T static program, %M wrapper without library,
       %B wrapper with a broken library, %D the cases' folder, %L a loader that is missing */
    const char *command;
    /* Compared as a whole after expand, so the --check rows can name the program and the folder by
       %S and %D. */
    const char *out;   /* exact standard output */
    const char *trace; /* exact trace.txt; NULL: no trace file at all */
    /* As run_case works it out: the exit status, or 128 plus the signal's number for a child that
       a signal ended. Rows where the library stops the run expect 97, refusals by the wrapper
       expect 2. */
    int status;
    /* Where this is set, run_case also demands that standard error holds no more than one line, so
       a message that is right but followed by a second one still fails the row. */
    const char *err;   /* substring of standard error (% as in command); NULL: standard error empty */
    /* 0 for none, else the kind that junk_state takes, 1 to 4. Kinds 1 and 2 have a wrong size;
       kinds 3 and 4 have a board's size, so only their content can give them away. */
    int state_junk;    /* state.bin written with one of junk_states first, and unchanged after */
};

/* Joins string literals, so both arguments must be literals themselves. ACCESS("0x301", "read")
   gives "open seek:0x301 read close ", and the space at the end lets the next operation or ACCESS
   follow directly. */
#define ACCESS(port, op) "open seek:" port " " op " close "

/* A case that needs no junk state leaves the last field out. */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
static const struct test_case cases[] = {
    {"an analog reading: select write, scripted reads, pause, then the stored byte",
     PRELOAD, "read 0x301 = 0x11 0x80\nport 0x301 = 0x33\n",
     "%S child " ACCESS("0x300", "write:4") ACCESS("0x301", "read") "usleep:1000 "
     ACCESS("0x301", "read") ACCESS("0x301", "read"),
     "open fd=3\nseek 0x300\nwrite 1\nclose 0\n"
     "open fd=3\nseek 0x301\nread 0x11\nclose 0\n"
     "open fd=3\nseek 0x301\nread 0x80\nclose 0\n"
     "open fd=3\nseek 0x301\nread 0x33\nclose 0\n",
     "open O_RDWR\nseek 0x300\nwrite 0x300 0x04\nclose\n"
     "open O_RDWR\nseek 0x301\nread 0x301 0x11\nclose\n"
     "pause 1000us\n"
     "open O_RDWR\nseek 0x301\nread 0x301 0x80\nclose\n"
     "open O_RDWR\nseek 0x301\nread 0x301 0x33\nclose\n",
     0, NULL},
    {"a written byte is read back; transfers cover consecutive ports up to the end",
     PRELOAD, NULL,
     "%S child open seek:0x302 write:0x05,0x06 seekcur:-2 read:2 read "
     "seekend:-1 read:3 read close",
     "open fd=3\nseek 0x302\nwrite 2\nseek 0x302\nread 0x05 0x06\nread 0x00\n"
     "seek 0xffff\nread 0x00\nread 0\nclose 0\n",
     "open O_RDWR\nseek 0x302\nwrite 0x302 0x05\nwrite 0x303 0x06\n"
     "seek -0x002 SEEK_CUR\nread 0x302 0x05\nread 0x303 0x06\nread 0x304 0x00\n"
     "seek -0x001 SEEK_END\nread 0xffff 0x00\nread 0x10000 short\nclose\n",
     0, NULL},
    {"an injected open failure touches nothing; the next open works",
     PRELOAD, "fail open 1 errno 13\n", "%S child open open close",
     "open -1 errno=13\nopen fd=3\nclose 0\n",
     "open O_RDWR FAIL errno=13\nopen O_RDWR\nclose\n", 0, NULL},
    {"an injected seek failure hits the counted seek only",
     PRELOAD, "fail seek 2 errno 29\n", "%S child open seek:0x300 seek:0x301 seek:0x302",
     "open fd=3\nseek 0x300\nseek -1 errno=29\nseek 0x302\n",
     "open O_RDWR\nseek 0x300\nseek 0x301 FAIL errno=29\nseek 0x302\n", 0, NULL},
    {"a short read returns end of file and keeps the scripted value for the next read",
     PRELOAD, "read 0x301 = 0x42\nfail read 1 short\nfail read 3 errno 5\n",
     "%S child open seek:0x301 read seek:0x301 read seek:0x301 read",
     "open fd=3\nseek 0x301\nread 0\nseek 0x301\nread 0x42\nseek 0x301\nread -1 errno=5\n",
     "open O_RDWR\nseek 0x301\nread 0x301 FAIL short\nseek 0x301\nread 0x301 0x42\n"
     "seek 0x301\nread 0x301 FAIL errno=5\n",
     0, NULL},
    {"a failed write stores nothing",
     PRELOAD, "port 0x302 = 0x77\nfail write 1 errno 5\n",
     "%S child open seek:0x302 write:5 seek:0x302 read",
     "open fd=3\nseek 0x302\nwrite -1 errno=5\nseek 0x302\nread 0x77\n",
     "open O_RDWR\nseek 0x302\nwrite 0x302 0x05 FAIL errno=5\nseek 0x302\nread 0x302 0x77\n",
     0, NULL},
    {"a short write reports 0 bytes and stores nothing",
     PRELOAD, "port 0x302 = 0x77\nfail write 1 short\n",
     "%S child open seek:0x302 write:5 seek:0x302 write:6 seek:0x302 read",
     "open fd=3\nseek 0x302\nwrite 0\nseek 0x302\nwrite 1\nseek 0x302\nread 0x06\n",
     "open O_RDWR\nseek 0x302\nwrite 0x302 0x05 FAIL short\nseek 0x302\nwrite 0x302 0x06\n"
     "seek 0x302\nread 0x302 0x06\n",
     0, NULL},
    {"positioned reads and writes: every entry point, counted and failing as reads and "
     "writes, the descriptor's offset left alone",
     PRELOAD, "read 0x301 = 0x11\nport 0x304 = 0x5a\nfail read 3 errno 5\nfail write 2 short\n",
     "%S child open seek:0x303 pread:0x301 pwrite:0x303:0x81 pread64:0x303 pread_chk:0x304 "
     "pread64_chk:0x304 read pwrite64:0x312:1,2 pread:0x312:2 pwrite:0x312:7,8 pread:0x312:2 "
     "pread:0xffff:3 pread:0x10000 pread:-1 close open:1 pread:0x300 close",
     "open fd=3\nseek 0x303\nread 0x11\nwrite 1\nread 0x81\nread -1 errno=5\nread 0x5a\n"
     "read 0x81\nwrite 0\nread 0x00 0x00\nwrite 2\nread 0x07 0x08\nread 0x00\nread 0\n"
     "read -1 errno=22\nclose 0\nopen fd=3\nread -1 errno=9\nclose 0\n",
     "open O_RDWR\nseek 0x303\nread 0x301 0x11\nwrite 0x303 0x81\nread 0x303 0x81\n"
     "read 0x304 FAIL errno=5\nread 0x304 0x5a\nread 0x303 0x81\nwrite 0x312 0x01 FAIL short\n"
     "read 0x312 0x00\nread 0x313 0x00\nwrite 0x312 0x07\nwrite 0x313 0x08\n"
     "read 0x312 0x07\nread 0x313 0x08\nread 0xffff 0x00\nread 0x10000 short\n"
     "read -0x001 FAIL errno=22\nclose\nopen O_WRONLY\nread 0x300 FAIL errno=9\nclose\n",
     0, NULL},
    {"the simulator's descriptors stay out of the program's way under a low limit",
     PRELOAD, NULL, "%S child nofile:64 closefd:1 open close",
     "", "open O_RDWR\nclose\n", 0, NULL},
    {"where they cannot be moved, the run stops", PRELOAD, NULL,
     "%S child nofile:3 closefd:1 open close", "", "", 97,
     "no descriptor free for the trace in the top half of the descriptor limit 3"},
    {"a failed close still releases the descriptor",
     PRELOAD, "fail close 1 errno 5\n", "%S child open close open close",
     "open fd=3\nclose -1 errno=5\nopen fd=3\nclose 0\n",
     "open O_RDWR\nclose FAIL errno=5\nopen O_RDWR\nclose\n", 0, NULL},
    {"every open entry point is taken over; flags are rendered",
     PRELOAD, NULL,
     "%S child open64 close openat close openat64 close open_2 close open64_2 close "
     "openat_2 close openat64_2 close open:0x80042 close open:0 close open:0x40000001 close",
     "open fd=3\nclose 0\nopen fd=3\nclose 0\nopen fd=3\nclose 0\nopen fd=3\nclose 0\n"
     "open fd=3\nclose 0\nopen fd=3\nclose 0\nopen fd=3\nclose 0\nopen fd=3\nclose 0\n"
     "open fd=3\nclose 0\nopen fd=3\nclose 0\n",
     "open O_RDWR\nclose\nopen O_RDWR\nclose\nopen O_RDWR\nclose\nopen O_RDWR\nclose\n"
     "open O_RDWR\nclose\nopen O_RDWR\nclose\nopen O_RDWR\nclose\n"
     "open O_RDWR|O_CREAT|O_CLOEXEC\nclose\nopen O_RDONLY\nclose\n"
     "open O_WRONLY|0x40000000\nclose\n",
     0, NULL},
    {"a descriptor opened for one direction refuses the other",
     PRELOAD, NULL, "%S child open:1 read write:1 close open:0 write:1 read close",
     "open fd=3\nread -1 errno=9\nwrite 1\nclose 0\nopen fd=3\nwrite -1 errno=9\nread 0x01\nclose 0\n",
     "open O_WRONLY\nread 0x000 FAIL errno=9\nwrite 0x000 0x01\nclose\n"
     "open O_RDONLY\nwrite 0x000 0x01 FAIL errno=9\nread 0x000 0x01\nclose\n",
     0, NULL},
    {"pauses are traced in microseconds, rounded up",
     PRELOAD, NULL, "%S child usleep:1000 nanosleep:1500 clocksleep:1000000 nanosleep:0",
     "", "pause 1000us\npause 2us\npause 1000us\npause 0us\n", 0, NULL},
    {"a hold is traced before its step and really waits",
     PRELOAD, "hold read 1 300\nhold pause 1 200\n",
     "%S child clock open seek:0x301 read since:300 usleep:1000 since:500 close",
     "open fd=3\nseek 0x301\nread 0x00\nsince ok\nsince ok\nclose 0\n",
     "open O_RDWR\nseek 0x301\nhold read 1\nread 0x301 0x00\nhold pause 1\npause 1000us\nclose\n",
     0, NULL},
    {"a signal ends a hold early instead of sleeping on",
     PRELOAD, "hold read 1 5000\n",
     "%S child alarm:200 clock open seek:0x301 read within:2500",
     "open fd=3\nseek 0x301\nread 0x00\nwithin ok\n",
     "open O_RDWR\nseek 0x301\nhold read 1\nread 0x301 0x00\n", 0, NULL},
    {"other files pass through; the device gets the lowest free descriptor",
     PRELOAD, NULL, "%S child closefd:0 passthrough:plain.txt open close",
     "passthrough ok\nopen fd=0\nclose 0\n", "open O_RDWR\nclose\n", 0, NULL},
    {"a board file with comments, blank lines, CRLF, spacing variants and hex case",
     PRELOAD,
     "# analog input 0\r\n\r\n  port 0X301=0xAB   # stored\r\n\tread 769 = 1 0x0f\r\n"
     "fail read 4 short # last\n",
     "%S child open seek:0x301 read read:1 seek:0x301 read read",
     "open fd=3\nseek 0x301\nread 0x01\nread 0x00\nseek 0x301\nread 0x0f\nread 0\n",
     "open O_RDWR\nseek 0x301\nread 0x301 0x01\nread 0x302 0x00\nseek 0x301\n"
     "read 0x301 0x0f\nread 0x302 FAIL short\n",
     0, NULL},
    /* Persistence: these three share one state file, in this order. */
    {"with a state file, a write is kept for the next run",
     PRELOAD | STATE, "port 0x303 = 0xf7\n",
     "%S child open seek:0x303 read seek:0x303 write:0x08 close",
     "open fd=3\nseek 0x303\nread 0xf7\nseek 0x303\nwrite 1\nclose 0\n",
     "open O_RDWR\nseek 0x303\nread 0x303 0xf7\nseek 0x303\nwrite 0x303 0x08\nclose\n", 0, NULL},
    {"an existing state file wins over the board's port lines",
     PRELOAD | STATE, "port 0x303 = 0x11\nport 0x304 = 0x22\n",
     "%S child open seek:0x303 read:2 close",
     "open fd=3\nseek 0x303\nread 0x08 0x00\nclose 0\n",
     "open O_RDWR\nseek 0x303\nread 0x303 0x08\nread 0x304 0x00\nclose\n", 0, NULL},
    {"without a state file nothing persists",
     PRELOAD, "port 0x303 = 0x11\n", "%S child open seek:0x303 read close",
     "open fd=3\nseek 0x303\nread 0x11\nclose 0\n",
     "open O_RDWR\nseek 0x303\nread 0x303 0x11\nclose\n", 0, NULL},
    /* A state file that is not a board of this format is refused and left alone. */
    {"a state file of text is refused", PRELOAD | STATE, NULL, "%S child open", "", "", 97,
     "state file state.bin is not a kdrsim board (12 bytes); it is left as it is", 1},
    {"a state file of the old 65536 port bytes is refused", PRELOAD | STATE, NULL,
     "%S child usleep:1", "", "", 97, "is not a kdrsim board (65536 bytes)", 2},
    {"a state file of a board's size but not a board is refused", PRELOAD | STATE, NULL,
     "%S child open", "", "", 97, "state.bin: not a kdrsim board; it is left as it is", 3},
    {"a board of another format is refused", PRELOAD | STATE, NULL, "%S child open", "", "", 97,
     "state.bin: a kdrsim board of another format; it is left as it is", 4},
    /* The board lock: without a live board, each process has a board of its own. */
    {"the lock's descriptor is counted apart; flock on it is traced",
     PRELOAD, "fail open 1 errno 13\n",
     "%S child lockopen flock:6 open flock:8 lockclose open close",
     "lockopen fd=3\nflock 0\nopen -1 errno=13\nflock 0\nlockclose 0\nopen fd=3\nclose 0\n",
     "open O_RDONLY|O_CLOEXEC\nlock LOCK_EX|LOCK_NB\nopen O_RDWR FAIL errno=13\nlock LOCK_UN\n"
     "close\nopen O_RDWR\nclose\n",
     0, NULL},
    {"closing the descriptor that holds the lock releases it; a busy lock is told",
     PRELOAD, NULL,
     "%S child lockopen flock:2 open:0x80000 flockfd:6 close lockclose",
     "lockopen fd=3\nflock 0\nopen fd=4\nflock -1 errno=11\nclose 0\nlockclose 0\n",
     "open O_RDONLY|O_CLOEXEC\nlock LOCK_EX\nopen O_RDONLY|O_CLOEXEC\n"
     "lock LOCK_EX|LOCK_NB busy\nclose\nunlock\nclose\n",
     0, NULL},
    {"the lock's steps fail and hold as counted",
     PRELOAD, "fail lockopen 1 errno 24\nfail lock 1 errno 4\nhold lock 2 1\nhold lockopen 2 1\n",
     "%S child lockopen lockopen flock:6 flock:5 flock:0x16 lockclose",
     "lockopen -1 errno=24\nlockopen fd=3\nflock -1 errno=4\nflock 0\nflock -1 errno=22\n"
     "lockclose 0\n",
     "open O_RDONLY|O_CLOEXEC FAIL errno=24\nhold lockopen 2\nopen O_RDONLY|O_CLOEXEC\n"
     "lock LOCK_EX|LOCK_NB FAIL errno=4\nhold lock 2\nlock LOCK_SH|LOCK_NB\n"
     "lock LOCK_EX|LOCK_NB|0x10 FAIL errno=22\nunlock\nclose\n",
     0, NULL},
    {"the probe answers before main runs", PRELOAD | PROBE, NULL, "%S child open",
     "kdrsim active\n", NULL, 0, NULL},
    /* A broken board file stops the run at its first access, and says where. */
    {"bad port", PRELOAD, "port 0x10000 = 1\n", "%S child open", "", "", 97,
     "board.txt, line 1: expected a port number from 0 to 0xffff: port 0x10000 = 1"},
    {"bad byte after a comment line", PRELOAD, "# inputs\nport 0x300 = 0x100\n", "%S child open",
     "", "", 97, "line 2: expected a byte value from 0 to 0xff"},
    {"trailing garbage in a number", PRELOAD, "port 12abc = 1\n", "%S child open", "", "", 97,
     "line 1: expected a port number"},
    {"read without values", PRELOAD, "read 0x301 =\n", "%S child open", "", "", 97,
     "expected a byte value after '='"},
    {"port with two values", PRELOAD, "port 0x300 = 4 5\n", "%S child open", "", "", 97,
     "a port line sets one byte"},
    {"missing '='", PRELOAD, "port 0x300 4\n", "%S child open", "", "", 97,
     "expected '=' after the port number"},
    {"unknown directive", PRELOAD, "ports 0x300 = 4\n", "%S child open", "", "", 97,
     "unknown directive"},
    {"pause cannot fail", PRELOAD, "fail pause 1 errno 4\n", "%S child open", "", "", 97,
     "expected a step: open, seek, read, write, close, lockopen or lock"},
    {"only reads and writes are short", PRELOAD, "fail close 1 short\n", "%S child open", "", "",
     97, "only a read or a write can be short"},
    {"occurrences count from 1", PRELOAD, "fail read 0 errno 5\n", "%S child open", "", "", 97,
     "expected the occurrence number, counted from 1"},
    {"errno 0 is no failure", PRELOAD, "fail read 1 errno 0\n", "%S child open", "", "", 97,
     "expected an error number from 1 to 4095"},
    {"hold without a time", PRELOAD, "hold read 1\n", "%S child open", "", "", 97,
     "expected the hold time in milliseconds"},
    {"extra words", PRELOAD, "fail open 1 errno 13 now\n", "%S child open", "", "", 97,
     "unexpected text at the end of the line"},
    {"two failures for one step", PRELOAD, "fail read 2 errno 5\nfail read 2 short\n",
     "%S child open", "", "", 97, "line 2: this step already fails"},
    {"the board's own lines: a later line wins over an earlier one that sets the same thing",
     PRELOAD, "port 0x301 = 7\nea 1 = 9\nport 0x303 = 0xff\nsb 0 = off\nsb 8 = off\n"
              "port 0x313 = 0xff\nea 4 = 0.082 V\nea 5 = 0.0819V\nsa 1 = 4.5V\neb 3 = on\n",
     "%S child open seek:0x300 write:4 seek:0x301 read seek:0x300 write:8 seek:0x301 read "
     "seek:0x300 write:0 seek:0x301 read seek:0x303 read seek:0x313 read seek:0x310 write:4 "
     "seek:0x311 read seek:0x310 write:8 seek:0x311 read seek:0x312 read seek:0x304 read close",
     "open fd=3\nseek 0x300\nwrite 1\nseek 0x301\nread 0x07\nseek 0x300\nwrite 1\n"
     "seek 0x301\nread 0x09\nseek 0x300\nwrite 1\nseek 0x301\nread 0x07\nseek 0x303\n"
     "read 0xfe\nseek 0x313\nread 0xff\nseek 0x310\nwrite 1\nseek 0x311\nread 0x09\n"
     "seek 0x310\nwrite 1\nseek 0x311\nread 0x08\nseek 0x312\nread 0x80\nseek 0x304\n"
     "read 0x08\nclose 0\n",
     "open O_RDWR\nseek 0x300\nwrite 0x300 0x04\nseek 0x301\nread 0x301 0x07\nseek 0x300\n"
     "write 0x300 0x08\nseek 0x301\nread 0x301 0x09\nseek 0x300\nwrite 0x300 0x00\n"
     "seek 0x301\nread 0x301 0x07\nseek 0x303\nread 0x303 0xfe\nseek 0x313\n"
     "read 0x313 0xff\nseek 0x310\nwrite 0x310 0x04\nseek 0x311\nread 0x311 0x09\n"
     "seek 0x310\nwrite 0x310 0x08\nseek 0x311\nread 0x311 0x08\nseek 0x312\n"
     "read 0x312 0x80\nseek 0x304\nread 0x304 0x08\nclose\n",
     0, NULL},
    {"analog input out of range", PRELOAD, "ea 8 = 1\n", "%S child open", "", "", 97,
     "line 1: expected an analog input from 0 to 7: ea 8 = 1"},
    {"volts above the input's full scale", PRELOAD, "ea 0 = 2.47 V\n", "%S child open", "", "",
     97, "expected 0 to 255, or volts from 0 to 2.46 V"},
    {"volts above the output's full scale", PRELOAD, "sa 0 = 9.01V\n", "%S child open", "", "",
     97, "expected 0 to 255, or volts from 0 to 9 V"},
    {"digital line out of range", PRELOAD, "eb 16 = on\n", "%S child open", "", "", 97,
     "expected a digital line from 0 to 15"},
    {"a digital state is on or off", PRELOAD, "sb 1 = maybe\n", "%S child open", "", "", 97,
     "expected on or off"},
    {"a wave needs its period", PRELOAD, "ea 2 = sine 10 100\n", "%S child open", "", "", 97,
     "expected the period in seconds"},
    {"no input's byte does not move", PRELOAD, "ea none = ramp 1 2 3\n", "%S child open", "",
     "", 97, "the byte of no input is fixed"},
    {"noise needs a whole seed", PRELOAD, "ea 0 = noise 1.5 10 100\n", "%S child open", "", "",
     97, "expected the noise's seed, a whole number"},
    {"a broken board also stops a run whose first call is a pause", PRELOAD, "bogus\n",
     "%S child usleep:1", "", "", 97, "unknown directive"},
    /* The wrapper. */
    {"the wrapper sets the board and trace and preloads the library", 0,
     "read 0x301 = 0x99\n",
     "%W --board board.txt --trace=trace.txt -- %S child open seek:0x301 read close",
     "open fd=3\nseek 0x301\nread 0x99\nclose 0\n",
     "open O_RDWR\nseek 0x301\nread 0x301 0x99\nclose\n", 0, NULL},
    {"the wrapper's tag starts each trace line", 0, NULL,
     "%W --trace trace.txt --tag=logger-1 %S child open close",
     "open fd=3\nclose 0\n", "logger-1: open O_RDWR\nlogger-1: close\n", 0, NULL},
    {"the wrapper refuses a tag of two words", 0, NULL, "%W --tag a:b %S child open", "", NULL, 2,
     "--tag takes one word"},
    {"the wrapper refuses a clock that is not seconds", 0, NULL, "%W --clock -1 %S child open",
     "", NULL, 2, "--clock takes seconds"},
    /* Every option's value is checked before the command starts: the child never runs. */
    {"--clock: two points", 0, NULL, "%W --clock 1.2.3 %S child open", "", NULL, 2,
     "kdrsim: --clock takes seconds, such as 2.5"},
    {"--clock: eleven digits before the point", 0, NULL, "%W --clock 12345678901 %S child open",
     "", NULL, 2, "kdrsim: --clock takes seconds, such as 2.5"},
    {"--clock: ten decimals", 0, NULL, "%W --clock=0.0000000001 %S child open", "", NULL, 2,
     "kdrsim: --clock takes seconds, such as 2.5"},
    {"--clock: at the limits of digits and decimals", 0, NULL,
     "%W --clock 9999999999.999999999 %S child open close", "open fd=3\nclose 0\n", NULL, 0, NULL},
    {"--tag: 65 characters", 0, NULL,
     "%W --tag a1234567890123456789012345678901234567890123456789012345678901234 %S child open", "",
     NULL, 2, "kdrsim: --tag takes at most 64 characters"},
    {"the wrapper refuses a missing board file before it starts the command", 0, NULL,
     "%W --board nowhere.txt %S child open", "", NULL, 2,
     "kdrsim: board file nowhere.txt cannot be read"},
    {"the wrapper reads the whole board file before it starts the command", 0,
     "read 0x301 = 1\n\nea 0 = 256 # too high\n", "%W --board board.txt %S child open", "",
     NULL, 2, "board.txt, line 3: expected 0 to 255, or volts from 0 to 2.46 V: ea 0 = 256"},
    {"--check reads the board file too", 0, "bogus\n", "%W --board board.txt --check %S", "",
     NULL, 2, "line 1: unknown directive"},
    {"the library refuses a missing board file at its first call", 0, NULL,
     "/usr/bin/env KDRSIM_BOARD=nowhere.txt %W %S child open", "", NULL, 97,
     "board file nowhere.txt cannot be read: No such file or directory"},
    {"the wrapper refuses a folder as board file", 0, NULL, "%W --board=. %S child open", "",
     NULL, 2, "kdrsim: board file . cannot be read"},
    {"--check sees the simulator in a dynamically linked program", 0, NULL, "%W --check %S",
     "kdrsim: the simulator takes effect for %S\n"
     "kdrsim: the command and all it starts by exec run with no-new-privileges and without "
     "CAP_SYS_RAWIO; a process started outside kdrsim is not confined\n",
     NULL, 0, NULL},
    /* --check names the one reason why the simulator does not take effect. */
    {"--check: a statically linked program", 0, NULL, "%W --check %T",
     "kdrsim: the simulator does NOT take effect for %T: it is statically linked, so "
     "LD_PRELOAD cannot reach it\n", NULL, 1, NULL},
    {"--check: a script run by a statically linked interpreter", 0, NULL,
     "%W --check %D/static-script",
     "kdrsim: the simulator does NOT take effect for %D/static-script: it is a script: its "
     "interpreter %T is statically linked, so LD_PRELOAD cannot reach it\n", NULL, 1, NULL},
    {"--check: the loader refuses the library", 0, NULL, "%B --check %S",
     "kdrsim: the simulator does NOT take effect for %S: the loader cannot preload the "
     "simulator library (invalid ELF header)\n", NULL, 1, NULL},
    {"--check: the program's loader is missing", 0, NULL, "%W --check %D/lost-loader", "", NULL,
     2, "kdrsim: cannot run %D/lost-loader: it names the loader %L, which does not exist\n"},
    {"--check: a script's interpreter is missing", 0, NULL, "%W --check %D/lost-interpreter", "",
     NULL, 2, "kdrsim: cannot run %D/lost-interpreter: it is a script: its interpreter "
     "/nonexistent/kdrsim/sh does not exist\n"},
    {"--check: a file that is not executable", 0, "# no program\n", "%W --check %D/board.txt", "", NULL, 2,
     "kdrsim: cannot run %D/board.txt: it is not executable\n"},
    {"--check: a file in PATH that is not executable", 0, NULL,
     "/usr/bin/env PATH=%D/plain-bin:/usr/bin:/bin %W --check kdrsim-plain-command", "", NULL, 2,
     "kdrsim: cannot run kdrsim-plain-command: it is not executable\n"},
    {"--check: a folder", 0, NULL, "%W --check %D", "", NULL, 2,
     "kdrsim: cannot run %D: it is a directory\n"},
    {"--check: no such command", 0, NULL, "%W --check kdrsim-no-such-command", "", NULL, 2,
     "kdrsim: cannot run kdrsim-no-such-command: no such command in PATH\n"},
    {"--check: no such file", 0, NULL, "%W --check %D/nowhere", "", NULL, 2,
     "kdrsim: cannot run %D/nowhere: no such file\n"},
    {"the wrapper refuses to run without its library", 0, NULL, "%M %S child open", "", NULL, 2,
     "libkdrsim.so is missing"},
    {"the wrapper rejects an unknown option", 0, NULL, "%W --bord x %S", "", NULL, 2,
     "unknown option --bord"},
    {"--set needs a state file and a line", 0, NULL, "%W --set state.bin", "", NULL, 2,
     "--set takes a state file and at least one board line"},
    {"--set comes first", 0, NULL, "%W --clock 1 --set state.bin sb", "", NULL, 2,
     "--set comes first and alone"},
};

/* ---- runner -------------------------------------------------------------- */

static int remove_entry(const char *path, const struct stat *st, int kind, struct FTW *where)
{
    (void)st, (void)kind, (void)where;
    /* A folder can be removed only when it is empty, so the walk in main uses FTW_DEPTH, which
       hands over a folder's entries before the folder. A result other than 0 ends the walk and
       becomes nftw's own result, which main reports. */
    return remove(path);
}

/* Set once in main, before the first case. main changes into the cases' folder before it uses
   them, so LIBRARY and WRAPPER have to be absolute paths; self is absolute already, as it comes
   from /proc/self/exe. */
const char *self, *library, *wrapper;
/* NULL when the third argument is not given; main then skips the rows that need such a program.
   Like the two paths above, it has to be absolute. */
static const char *static_program;
/* Filled in by main while it prepares the folder. An empty lost_loader means that copy_program
   found no loader path to change, and both expand and main test for that. */
static char dir[256], lonely_wrapper[300], broken_wrapper[300], lost_loader[300];

/* Puts the run's paths in place of the %-letters. A % before an unknown letter, or before one
   whose path is not set, is copied as it stands: without a static program, "%T" stays "%T". The
   result lies in one static buffer that the next call overwrites, so a caller that needs two
   results at once has to copy the first, as run_case does. */
char *expand(const char *text)
{
    static char out[4096];
    size_t len = 0;
    for (const char *p = text; *p && len < sizeof out - 300; p++) {
        const char *with = NULL;
        if (p[0] == '%' && p[1]) {
            switch (p[1]) {
            case 'S': with = self; break;
            case 'W': with = wrapper; break;
            case 'T': with = static_program; break;
            case 'M': with = lonely_wrapper; break;
            case 'B': with = broken_wrapper; break;
            case 'D': with = dir; break;
            /* An array is never NULL, so the path that was not found is recognised by its empty
               string; "%L" then stays in the text instead of vanishing from it. */
            case 'L': with = lost_loader[0] ? lost_loader : NULL; break;
            }
        }
        if (with) {
            len += (size_t)snprintf(out + len, sizeof out - len, "%s", with);
            /* Steps from the % to its letter; the loop's own p++ then steps past the letter. In
               "%S child", copying goes on at the space. */
            p++;
        } else {
            out[len++] = *p;
        }
    }
    out[len] = '\0';
    return out;
}

/* Reads a file as a string. Three buffers are used in turn, so the last three results stay valid
   together, which is just what run_case needs for output, errors and trace; a fourth call
   overwrites the oldest. A file that cannot be opened gives an empty string, at most 65535 bytes
   are read, and users of the string see nothing past a first zero byte. */
char *slurp(const char *path, int *exists)
{
    static char buffers[3][65536];
    static int which;
    char *buf = buffers[which++ % 3];
    buf[0] = '\0';
    FILE *f = fopen(path, "rb");
    /* Tells a missing file from an empty one, since both give an empty string. Callers to whom the
       difference does not matter pass NULL. */
    if (exists)
        *exists = f != NULL;
    if (f) {
        size_t n = fread(buf, 1, sizeof buffers[0] - 1, f);
        buf[n] = '\0';
        fclose(f);
    }
    return buf;
}

/* Writes a string as a whole file. A failure here means that the cases cannot be prepared, so it
   ends the whole self-test with status 2 instead of counting as a failed case. The mode applies
   only when the file is created, and the umask can take bits from it. */
void write_file(const char *path, const char *text, mode_t mode)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    /* The || stops at the first step that fails, so nothing is written to a descriptor that did
       not open. A write that took only part of the text counts as a failure too, and so does an
       error that only close reports. */
    if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text) || close(fd) != 0) {
        perror(path);
        exit(2);
    }
}

/* A copy of FROM; with PATCH, its first "/ld-" becomes "/lx-" (a loader that is
   missing), whose path goes into PATCH. */
static void copy_program(const char *from, const char *to, char *patch, size_t size)
{
    /* 16 MiB, which is more than the usual 8 MiB stack, hence static. The program to copy has to
       fit in it, since a single read fetches it. */
    static char image[1 << 24];
    int in = open(from, O_RDONLY);
    ssize_t length = in < 0 ? -1 : read(in, image, sizeof image);
    if (in >= 0)
        close(in);
    /* An empty file is refused like one that cannot be read: a copy without content would make the
       cases that run it fail for a reason they do not test. */
    if (length <= 0) {
        perror(from);
        exit(2);
    }
    if (patch) {
        /* An ELF program names its loader as a string ending in a zero byte, usually near the
           start of the file, so the first 4096 bytes are enough to search. memmem is used because
           the image holds zero bytes, at which strstr would stop. */
        char *at = memmem(image, length < 4096 ? (size_t)length : 4096, "/ld-", 4);
        char *begin = at;
        /* The match lies inside the path. Going back to the byte after the previous zero byte
           finds where the path starts: from "/ld-" in "/lib64/ld-linux-x86-64.so.2" back to
           "/lib64". */
        while (at && begin > image && begin[-1] != '\0')
            begin--;
        /* Without a match, PATCH is left untouched and the copy is the same as the original. main
           sees this by lost_loader still being empty. */
        if (at) {
            /* at[0] is '/', at[1] 'l' and at[2] 'd', so "/lib64/ld-linux-x86-64.so.2" becomes
               "/lib64/lx-linux-x86-64.so.2". One byte replaces one byte, so every offset in the
               program stays valid and only the loader's name is wrong. */
            at[2] = 'x';
            snprintf(patch, size, "%s", begin);
        }
    }
    /* Executable, because the copies are there to be run or checked as programs. For lost-loader
       the missing loader has to be the one reason for the refusal, not a missing permission. */
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (out < 0 || write(out, image, (size_t)length) != length || close(out) != 0) {
        perror(to);
        exit(2);
    }
}


/* What a state file may hold that is not a board of this format. */
#define BOARD_BYTES (4096 + 65536)
/* Fills BYTES with the content for one kind and returns how many of them belong in the file. The
   whole BOARD_BYTES are set whatever the kind, so the buffer must be that large even for the 12
   bytes of kind 1. BOARD_BYTES has to match the size of the simulator's board: otherwise kinds 3
   and 4 would be refused for their size, with another message than their rows expect. */
static size_t junk_state(int kind, char *bytes)
{
    /* Kind 3 is finished here: a board's size, filled with 'x', so it passes the check of the size
       and has to be refused for its content. The other kinds start from zero bytes. */
    memset(bytes, kind == 3 ? 'x' : 0, BOARD_BYTES);
    switch (kind) {
    case 1:
        /* Exactly 12 bytes, without the string's closing zero, since the row expects "(12 bytes)"
           in the message. */
        memcpy(bytes, "not a board\n", 12);
        return 12;
    case 2:
        return 65536; /* the port bytes alone, as kept before the live board */
    case 4: {
        /* A header that is right but for its format: the text in bytes 0 to 17, zero bytes up to
           23, the format at 24 and the size at 28. The row expects the refusal for another format,
           so 2 must stay different from the number that the simulator itself uses. */
        unsigned format = 2, size = BOARD_BYTES;
        memcpy(bytes, "KDRSIM LIVE BOARD\n", 18);
        memcpy(bytes + 24, &format, 4);
        memcpy(bytes + 28, &size, 4);
        return BOARD_BYTES;
    }
    default:
        return BOARD_BYTES;
    }
}

/* Tells whether state.bin still holds exactly the bytes that run_case put there. A file that was
   removed reads as 0 bytes and so counts as changed. */
static int state_unchanged(const char *junk, size_t size)
{
    /* One byte more than the largest junk, so that a file that grew is noticed: 69632 bytes of
       junk with something appended read as 69633, and the sizes differ. */
    static char now[BOARD_BYTES + 1];
    FILE *f = fopen("state.bin", "rb");
    size_t n = f ? fread(now, 1, sizeof now, f) : 0;
    if (f)
        fclose(f);
    return n == size && memcmp(now, junk, size) == 0;
}

/* Runs one row and returns 1 if anything differs, else 0. It prepares the files, starts the
   command in a child with an environment of its own, waits for it and compares status, output,
   trace, errors and state file. Every file name is relative, so the cases' folder has to be the
   current one. All differences are printed, not just the first, as one often explains another. */
static int run_case(const struct test_case *c)
{
    static char junk[BOARD_BYTES];
    size_t junk_size = 0;
    /* Both are removed because their absence matters: a row without a board must not find the one
       of the row before, and a row with a NULL trace fails if any trace file exists. state.bin is
       kept on purpose, for the rows that share it. */
    unlink("board.txt");
    unlink("trace.txt");
    if (c->board)
        write_file("board.txt", c->board, 0644);
    /* Overwrites what earlier rows kept in state.bin, which is why the rows about persistence
       stand before these in the table. */
    if (c->state_junk) {
        junk_size = junk_state(c->state_junk, junk);
        FILE *f = fopen("state.bin", "wb");
        /* fwrite may leave bytes in the stream's buffer until fclose, so fclose has to succeed too
           before the file counts as written. */
        if (!f || fwrite(junk, 1, junk_size, f) != junk_size || fclose(f) != 0) {
            perror("state.bin");
            exit(2);
        }
    }

    char command[4096];
    /* A copy of its own, because strtok writes into the text and expand's buffer is used again for
       the expected output. */
    snprintf(command, sizeof command, "%s", expand(c->command));
    char *argv[128];
    int argc = 0;
    /* The command is cut at spaces alone, without quoting, so no argument can contain a space, nor
       can a path that expand puts in. Several spaces in a row count as one, which is why the space
       at the end of ACCESS does no harm. The limit of 127 words leaves the last place for the
       closing NULL. */
    for (char *word = strtok(command, " "); word && argc < 127; word = strtok(NULL, " "))
        argv[argc++] = word;
    argv[argc] = NULL;

    pid_t pid = fork();
    if (pid == 0) {
        int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        /* Standard output and standard error go to files that the parent reads afterwards. The
           descriptors from the two opens are no longer needed after this, and close_range closes
           those above 2. Standard input stays the one of the self-test. */
        dup2(out, 1);
        dup2(err, 2);
        /* Only the standard descriptors, so the device gets descriptor 3. */
        close_range(3, ~0U, 0);
        /* These may be set in the shell that started the self-test and would change the result, so
           each row starts without them and gets back only what its env asks for. */
        unsetenv("KDRSIM_BOARD");
        unsetenv("KDRSIM_TRACE");
        unsetenv("KDRSIM_STATE");
        unsetenv("KDRSIM_PROBE");
        unsetenv("LD_PRELOAD");
        if (c->env & PRELOAD) {
            /* Set after the fork, so the runner's own environment stays as it was. The loader
               reads LD_PRELOAD when a program starts, so the library takes effect in the command
               from execv on and not in this process. */
            setenv("LD_PRELOAD", library, 1);
            setenv("KDRSIM_TRACE", "trace.txt", 1);
            if (c->board)
                setenv("KDRSIM_BOARD", "board.txt", 1);
        }
        if (c->env & STATE)
            setenv("KDRSIM_STATE", "state.bin", 1);
        if (c->env & PROBE)
            setenv("KDRSIM_PROBE", "1", 1);
        /* No search in PATH: the first word has to be a path, which is why rows that need another
           variable start with /usr/bin/env. */
        execv(argv[0], argv);
        /* Reached only if execv failed. _exit leaves the output that the parent had buffered
           before the fork unwritten here, where exit would write it a second time. No row expects
           126, so a command that cannot start fails its row. */
        _exit(126);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);

    int failed = 0;
    /* A signal shows as it does in a shell: a child ended by SIGSEGV, signal 11, gives 139, which
       cannot be taken for one of the statuses that the rows expect. */
    int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    char expected_out[4096];
    /* Copied, since expand is called again below for the expected error text and would overwrite
       it. */
    snprintf(expected_out, sizeof expected_out, "%s", expand(c->out));
    const char *out = slurp("out.txt", NULL);
    const char *err = slurp("err.txt", NULL);
    char expected_err[4096];
    if (c->err)
        snprintf(expected_err, sizeof expected_err, "%s", expand(c->err));
    int trace_exists;
    /* The third slurp in a row, the last that leaves the two results above intact. One more call
       before the comparisons would overwrite the output. */
    const char *trace = slurp("trace.txt", &trace_exists);
    if (status != c->status) {
        printf("  exit status %d, expected %d\n", status, c->status);
        failed = 1;
    }
    if (strcmp(out, expected_out) != 0) {
        printf("  standard output:\n%s  expected:\n%s", out, expected_out);
        failed = 1;
    }
    /* NULL and "" differ here. With NULL the row fails as soon as a trace file exists; with "" the
       file has to exist and be empty, as when a broken board stops a run before its first step is
       traced. Any other text has to match to the byte. */
    if (c->trace ? !trace_exists || strcmp(trace, c->trace) != 0 : trace_exists) {
        printf("  trace%s:\n%s  expected%s:\n%s", trace_exists ? "" : " (no file)", trace,
               c->trace ? "" : " no file", c->trace ? c->trace : "");
        failed = 1;
    }
    /* With err set, finding the text anywhere in standard error is enough, so a row can leave out
       the parts it does not test. Without it, a single byte on standard error fails the row. */
    if (c->err ? strstr(err, expected_err) == NULL : err[0] != '\0') {
        printf("  standard error:\n%s  expected %s%s\n", err,
               c->err ? "it to contain: " : "nothing", c->err ? expected_err : "");
        failed = 1;
    }
    /* A refusal with the right message is not enough: the refused file must also be left byte for
       byte as it was. */
    if (c->state_junk && !state_unchanged(junk, junk_size)) {
        printf("  the refused state file was changed\n");
        failed = 1;
    }
    /* The first and the last newline are the same one exactly when there is only one. "a\nb\n" has
       them at 1 and 3 and fails; a text without a newline gives NULL twice and passes. */
    if (c->err && strchr(err, '\n') != strrchr(err, '\n')) {
        printf("  standard error has more than one line:\n%s", err);
        failed = 1;
    }
    return failed;
}

/* The program plays two parts: started with "child" it performs operations, otherwise it is the
   runner. The runner's steps depend on their order: it resolves its own path, enters a new folder,
   builds the altered wrappers and programs there, and only then runs the table and the scenarios,
   which rely on those files. Failed preparations return 2, failed cases 1. */
int main(int argc, char **argv)
{
    /* Tested before anything else, since the rows start this same program as "%S child ..." and it
       must then do nothing but its operations. Those begin at argv[2]. */
    if (argc >= 2 && !strcmp(argv[1], "child"))
        return child(argc - 2, argv + 2);
    if (argc < 3) {
        fprintf(stderr, "usage: %s LIBRARY WRAPPER [STATIC_PROGRAM] | child OP...\n", argv[0]);
        return 2;
    }
    static char self_path[4096];
    /* The absolute path of the running program, which still holds after the change of folder,
       where argv[0] might not. readlink writes no closing zero, so one byte is kept free for it. */
    ssize_t n = readlink("/proc/self/exe", self_path, sizeof self_path - 1);
    if (n <= 0) {
        perror("/proc/self/exe");
        return 2;
    }
    self_path[n] = '\0';
    self = self_path;
    library = argv[1];
    wrapper = argv[2];
    static_program = argc > 3 ? argv[3] : NULL;

    const char *tmp = getenv("TMPDIR");
    /* A TMPDIR that is set but empty counts as not set. mkdtemp then replaces the six X in dir
       itself, so from there on dir holds the real name, and the paths below may be built from it. */
    snprintf(dir, sizeof dir, "%s/kdrsim-selftest-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(dir) || chdir(dir) != 0) {
        perror(dir);
        return 2;
    }
    /* A copy of the wrapper with no library beside it. */
    snprintf(lonely_wrapper, sizeof lonely_wrapper, "%s/bin/kdrsim", dir);
    mkdir("bin", 0755);
    /* The wrapper is a script, so it can be copied as text through slurp and write_file. The copy
       has no library at the place where it looks for one, which gives %M its refusal. The folder
       bin has to exist before the file can be created in it. */
    write_file(lonely_wrapper, slurp(wrapper, NULL), 0755);
    /* A copy of the wrapper whose library is no library, beside a real kdrsim-confine
       and kdrsim-board. */
    char text[65536], place[700], confine[700], board_tool[700];
    /* A copy, because the text is cut at the end of the library's path below. The broken wrapper
       is later written from a fresh slurp and so gets the whole text. */
    snprintf(text, sizeof text, "%s", slurp(wrapper, NULL));
    /* Looks for a line that begins with library=' and takes what stands between the quotes. The
       text searched for, newline included, is 10 characters long, so the path begins at relative +
       10. */
    char *relative = strstr(text, "\nlibrary='");
    char *end = relative ? strchr(relative + 10, '\'') : NULL;
    /* end is NULL as well when the line was not found, so relative is looked at only when it is
       set. An absolute path is refused because a copied wrapper would then still find the real
       library, and the %B row would test nothing. */
    if (!end || relative[10] == '/') {
        fprintf(stderr, "%s: no relative library path in it\n", wrapper);
        return 2;
    }
    *end = '\0';
    snprintf(broken_wrapper, sizeof broken_wrapper, "%s/broken/bin/kdrsim", dir);
    /* The path is relative to the wrapper's own folder: "../lib/libkdrsim.so", for one, gives
       broken/bin/../lib/libkdrsim.so, which is a file in broken/lib. */
    snprintf(place, sizeof place, "%s/broken/bin/%s", dir, relative + 10);
    mkdir("broken", 0755);
    mkdir("broken/bin", 0755);
    mkdir("broken/lib", 0755);
    /* broken/lib is the folder made above, and the two helper programs go there as well. With the
       library anywhere else, the copies would not lie beside it. */
    if (strncmp(relative + 10, "../lib/", 7) != 0) {
        fprintf(stderr, "%s: the library is not in ../lib\n", wrapper);
        return 2;
    }
    write_file(broken_wrapper, slurp(wrapper, NULL), 0755);
    /* The row for %B expects the loader's words "invalid ELF header". glibc says "file too short"
       instead when a file is smaller than the ELF header, which takes 64 bytes in a 64-bit
       program; this text has 67, so do not shorten it. */
    write_file(place, "This text stands for a library that the loader cannot load at all.\n", 0644);
    /* The helper programs lie in the library's folder. The precision cuts the path before its last
       slash: "/a/lib/libkdrsim.so" gives 6 characters, "/a/lib". LIBRARY therefore has to contain
       a slash. */
    snprintf(confine, sizeof confine, "%.*s/kdrsim-confine",
             (int)(strrchr(library, '/') - library), library);
    /* NULL for the patch asks for an unchanged copy. With working helpers beside it, the library
       is the only thing wrong in this folder, and --check has just that one reason to name. */
    copy_program(confine, "broken/lib/kdrsim-confine", NULL, 0);
    snprintf(board_tool, sizeof board_tool, "%.*s/kdrsim-board",
             (int)(strrchr(library, '/') - library), library);
    copy_program(board_tool, "broken/lib/kdrsim-board", NULL, 0);
    /* Programs that cannot take the simulator, each for one reason. */
    copy_program(self, "lost-loader", lost_loader, sizeof lost_loader);
    /* Executable, so that the missing interpreter is the only reason why it cannot run. The row
       expects this path in the message, so the two have to change together. */
    write_file("lost-interpreter", "#!/nonexistent/kdrsim/sh\n", 0755);
    mkdir("plain-bin", 0755);
    /* Mode 0644 is the point here: the name is found in PATH, whose first folder in that row is
       plain-bin, but the file has no execute permission. */
    write_file("plain-bin/kdrsim-plain-command", "#!/bin/sh\n", 0644);
    if (static_program) {
        /* text is free to be used again, as the library's path that relative points to has served
           its purpose by now. The static program becomes the script's interpreter through the #!
           line. */
        snprintf(text, sizeof text, "#!%s\n", static_program);
        write_file("static-script", text, 0755);
    }

    /* Skipped rows are counted apart from failures, so a run without a static program can still
       pass, and the last line shows how many rows it left out. */
    int failures = 0, skipped = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        /* The script's row has no %T in its command, only in its expected output, so it is
           recognised by the script's name. */
        if ((strstr(cases[i].command, "%T") || strstr(cases[i].command, "static-script")) &&
            !static_program) {
            printf("skip: %s (no statically linked program)\n", cases[i].name);
            skipped++;
            continue;
        }
        /* Without a changed loader path, lost-loader is a plain copy that would start normally,
           and the refusal that the row expects could not happen. */
        if (strstr(cases[i].command, "lost-loader") && !lost_loader[0]) {
            printf("skip: %s (this program names no loader /ld-...)\n", cases[i].name);
            skipped++;
            continue;
        }
        int failed = run_case(&cases[i]);
        /* run_case has printed its differences by now, so in the output they stand above the FAIL
           line they belong to. */
        printf("%s: %s\n", failed ? "FAIL" : "ok", cases[i].name);
        failures += failed;
    }
    /* Each call below has to store its own number of scenarios here, not add to it, since main
       adds count to the total after every call. */
    int count = 0;
    size_t scenarios = 0;
    failures += run_live_scenarios(&count);
    scenarios += (size_t)count;
    failures += run_board_tool_scenarios(&count);
    scenarios += (size_t)count;
    failures += run_pinned_cases(&count);
    scenarios += (size_t)count;
    failures += run_state_file_scenarios(&count);
    scenarios += (size_t)count;
    /* A run that passed leaves nothing behind; one that failed keeps its files. */
    if (failures == 0 && chdir("/") == 0 && nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        perror(dir);
    /* Asks for the result instead of trusting the steps above: the folder can still be there
       because chdir failed or because the walk stopped early. A folder left behind turns an
       otherwise good run into a failure. */
    if (failures == 0 && access(dir, F_OK) == 0) {
        printf("FAIL: the cases' folder %s is still there\n", dir);
        failures = 1;
    }
    /* The total covers the whole table, skipped rows included, plus the scenarios. The folder is
       named only after a failure, because only then may its files still be there to look at. */
    printf("%d of %zu cases failed, %d skipped%s%s\n", failures,
           sizeof cases / sizeof cases[0] + scenarios, skipped, failures ? "; files in " : "",
           failures ? dir : "");
    return failures ? 1 : 0;
}
