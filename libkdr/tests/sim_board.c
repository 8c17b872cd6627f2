#include "sim_board.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

const char *sim_kdrsim(void) {
  const char *named = getenv("KDRSIM");
  return named != NULL && *named != '\0' ? named : "kdrsim";
}

int sim_make(struct sim_board *board, const char *lines) {
  const char *tmp = getenv("TMPDIR");
  snprintf(board->directory, sizeof board->directory, "%s/libkdr-test.XXXXXX",
           tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
  if (mkdtemp(board->directory) == NULL) {
    perror("mkdtemp");
    return -1;
  }
  snprintf(board->board_file, sizeof board->board_file, "%s/board.txt", board->directory);
  snprintf(board->state_file, sizeof board->state_file, "%s/state.bin", board->directory);
  snprintf(board->trace_file, sizeof board->trace_file, "%s/trace.txt", board->directory);
  FILE *file = fopen(board->board_file, "w");
  if (file == NULL || fputs(lines, file) < 0 || fclose(file) != 0) {
    perror(board->board_file);
    return -1;
  }
  const char *launcher[] = {sim_kdrsim(), "--board", board->board_file, "--state",
                            board->state_file, "--trace", board->trace_file, "--", NULL};
  memcpy(board->launcher, launcher, sizeof launcher);
  return 0;
}

void sim_remove(struct sim_board *board) {
  char command[400];
  snprintf(command, sizeof command, "rm -rf '%s'", board->directory);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", board->directory);
}

int sim_show(const struct sim_board *board, const char *row, int *value, double *volts) {
  char command[400], line[256];
  snprintf(command, sizeof command, "'%s' --show --plain '%s'", sim_kdrsim(), board->state_file);
  FILE *shown = popen(command, "r");
  if (shown == NULL) return -1;
  int found = -1;
  size_t length = strlen(row);
  while (fgets(line, sizeof line, shown) != NULL) {
    if (strncasecmp(line, row, length) != 0 || line[length] != ' ') continue;
    char volts_text[32] = "-";
    if (sscanf(line + length, "%d %31s", value, volts_text) >= 1) found = 0;
    if (volts != NULL) *volts = strcmp(volts_text, "-") == 0 ? -1.0 : strtod(volts_text, NULL);
  }
  pclose(shown);
  return found;
}

char *sim_trace(const struct sim_board *board) {
  FILE *file = fopen(board->trace_file, "r");
  size_t size = 0;
  char *text = NULL;
  if (file != NULL) {
    FILE *copy = open_memstream(&text, &size);
    int byte;
    while ((byte = fgetc(file)) != EOF) fputc(byte, copy);
    fclose(copy);
    fclose(file);
  }
  return text != NULL ? text : strdup("");
}

void sim_clear_trace(const struct sim_board *board) { unlink(board->trace_file); }
