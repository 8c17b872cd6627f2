/* A live simulated board for the library's tests: a folder with a board
 * file, a state file and a trace, and what kdrsim --show says of it. */
#ifndef KDR_TESTS_SIM_BOARD_H
#define KDR_TESTS_SIM_BOARD_H

#ifdef __cplusplus
extern "C" {
#endif

struct sim_board {
  char directory[256];
  char board_file[300];
  char state_file[300];
  char trace_file[300];
  const char *launcher[12]; /* kdrsim with the board's files, then "--" */
};

/* The kdrsim program: KDRSIM, or kdrsim on PATH. */
const char *sim_kdrsim(void);
/* A new board from the board file's text; returns 0, or -1 with a message. */
int sim_make(struct sim_board *board, const char *lines);
/* Removes the folder. */
void sim_remove(struct sim_board *board);
/* The value and the volts of a row of kdrsim --show --plain (EA0, SA1, EB3,
 * SB15); returns 0, or -1 when the row is missing. */
int sim_show(const struct sim_board *board, const char *row, int *value, double *volts);
/* The trace so far (malloc'd, "" for none), and forgetting it. */
char *sim_trace(const struct sim_board *board);
void sim_clear_trace(const struct sim_board *board);

#ifdef __cplusplus
}
#endif

#endif
