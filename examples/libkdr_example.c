/* Reads analog input 0 and sets digital output 3 when it is above 1 V. */
#include <kdr.h>
#include <stdio.h>

int main(void) {
  kdr_board *board;
  double volts;
  if (kdr_open(&board, NULL) != KDR_OK) return fprintf(stderr, "%s\n", kdr_last_report(NULL)), 1;
  int code = kdr_read_analog(board, 0, &volts);
  if (code == KDR_OK) code = kdr_write_digital(board, 3, volts > 1.0);
  if (code == KDR_OK) printf("input 0: %.5f V\n", volts);
  else fprintf(stderr, "kdr: %s: %s\n", kdr_strerror(code), kdr_last_report(board));
  kdr_close(board);
  return code == KDR_OK ? 0 : 1;
}
