/* Every call of the C library on a simulated board, its values checked
 * against what kdrsim --show says the board holds; every argument out of
 * range refused with nothing in the trace. */
#include "kdr.h"
#include "sim_board.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures;
#define CHECK(condition, ...)                                   \
  do {                                                          \
    if (!(condition)) {                                         \
      fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #condition); \
      fprintf(stderr, __VA_ARGS__);                             \
      fputc('\n', stderr);                                      \
      ++failures;                                               \
    }                                                           \
  } while (0)

static int shown(const struct sim_board *sim, const char *row, double *volts) {
  int value = -999;
  CHECK(sim_show(sim, row, &value, volts) == 0, "no row %s", row);
  return value;
}

static void reads(kdr_board *board, const struct sim_board *sim) {
  double volts, board_volts;
  int raw, on;
  unsigned mask;
  CHECK(kdr_read_analog(board, 0, &volts) == KDR_OK, "%s", kdr_last_report(board));
  int value = shown(sim, "EA0", &board_volts);
  CHECK(volts == board_volts && value == 124, "ead 0: %.5f, the board %d %.5f", volts, value,
        board_volts);
  CHECK(kdr_read_analog_raw(board, 5, &raw) == KDR_OK, "%s", kdr_last_report(board));
  CHECK(raw == 200 && raw == shown(sim, "EA5", NULL), "ea 5: %d", raw);
  CHECK(kdr_read_digital(board, 3, &on) == KDR_OK && on == 1, "eb 3: %d", on);
  CHECK(kdr_read_digital(board, 4, &on) == KDR_OK && on == 0, "eb 4: %d", on);
  CHECK(kdr_read_digital_all(board, &mask) == KDR_OK, "%s", kdr_last_report(board));
  unsigned board_mask = 0;
  for (int channel = 0; channel < 16; ++channel) {
    char row[8];
    snprintf(row, sizeof row, "EB%d", channel);
    if (shown(sim, row, NULL) == 1) board_mask |= 1u << channel;
  }
  CHECK(mask == board_mask && mask == ((1u << 3) | (1u << 12)), "mask %#x, board %#x", mask,
        board_mask);
}

static void writes(kdr_board *board, const struct sim_board *sim) {
  double written = -1, volts;
  CHECK(kdr_write_analog(board, 1, 2.0, &written) == KDR_OK, "%s", kdr_last_report(board));
  int value = shown(sim, "SA1", &volts);
  CHECK(value == 57 && written == 57 * 9.0 / 255.0, "sad 1 2.0: byte %d, written %.6f", value,
        written);
  CHECK(kdr_write_analog(board, 1, 9.0, NULL) == KDR_OK && shown(sim, "SA1", NULL) == 255,
        "9 V is byte 255");
  CHECK(kdr_write_analog_raw(board, 0, 77) == KDR_OK && shown(sim, "SA0", NULL) == 77,
        "sa 0 77");
  int on = -1;
  CHECK(kdr_write_digital(board, 7, 1) == KDR_OK && shown(sim, "SB7", NULL) == 1, "sb 7 on");
  CHECK(kdr_digital_output(board, 7, &on) == KDR_OK && on == 1, "sb 7 state %d", on);
  CHECK(kdr_write_digital(board, 6, 1) == KDR_OK && kdr_write_digital(board, 7, 0) == KDR_OK,
        "sb 6 on, 7 off");
  CHECK(shown(sim, "SB7", NULL) == 0 && shown(sim, "SB6", NULL) == 1, "the others kept");
  CHECK(kdr_digital_output(board, 7, &on) == KDR_OK && on == 0, "sb 7 state %d", on);
}

/* Exact halves go to the even byte; the doubles beside them do not. */
static void nearest_bytes(kdr_board *board, const struct sim_board *sim) {
  const struct { double volts; int byte; } cases[] = {
    {0.0, 0}, {1.5, 42}, {4.5, 128}, {7.5, 212},
    {0x1.7fffffffffffp+0 /* just below 1.5 */, 42}, {0x1.8000000000001p+0, 43},
    {0x1.1ffffffffffffp+2 /* just below 4.5 */, 127}, {0x1.2000000000001p+2, 128},
    {0x1.dffffffffffffp+2, 212}, {0x1.e000000000001p+2, 213},
  };
  for (size_t index = 0; index < sizeof cases / sizeof cases[0]; ++index) {
    double written;
    CHECK(kdr_write_analog(board, 0, cases[index].volts, &written) == KDR_OK, "%s",
          kdr_last_report(board));
    int value = shown(sim, "SA0", NULL);
    CHECK(value == cases[index].byte && written == value * 9.0 / 255.0,
          "%a V: byte %d, expected %d", cases[index].volts, value, cases[index].byte);
  }
}

static void texts(kdr_board *board) {
  char text[KDR_TEXT_MAX];
  CHECK(kdr_title(board, text, sizeof text) == KDR_OK && strcmp(text, "KDR") == 0, "%s", text);
  CHECK(kdr_detail(board, text, sizeof text) == KDR_OK &&
            strcmp(text, "pilote ex\xc3\xa9" "cutable pour KDR, R. Quertanne, 20-08-2005") == 0,
        "detail, in UTF-8: %s", text);
}

static void batch(kdr_board *board, const struct sim_board *sim) {
  struct kdr_request requests[] = {
    {KDR_WRITE_DIGITAL, 9, 1, 0, 0},  {KDR_DIGITAL_OUTPUT, 9, 0, 0, 0},
    {KDR_READ_ANALOG_RAW, 5, 0, 0, 0}, {KDR_READ_ANALOG, 0, 0, 0, 0},
    {KDR_WRITE_ANALOG, 1, 4.5, 0, 0}, {KDR_WRITE_ANALOG_RAW, 0, 33, 0, 0},
    {KDR_READ_DIGITAL, 12, 0, 0, 0},  {KDR_READ_DIGITAL, 13, 0, 0, 0},
  };
  CHECK(kdr_batch(board, requests, 8) == KDR_OK, "%s", kdr_last_report(board));
  const double results[] = {1, 1, 200, 1.19624, 128 * 9.0 / 255.0, 33, 1, 0};
  for (int index = 0; index < 8; ++index)
    CHECK(requests[index].status == KDR_OK && requests[index].result == results[index],
          "request %d: %d %.6f", index, requests[index].status, requests[index].result);
  CHECK(shown(sim, "SB9", NULL) == 1 && shown(sim, "SA1", NULL) == 128 &&
            shown(sim, "SA0", NULL) == 33, "the batch's writes");
}

static void sampling(kdr_board *board) {
  kdr_sampling *run;
  struct kdr_record record;
  CHECK(kdr_sample_open(&run, board, "ead0,ea5,eb3,eb4,sb9", 200, 3) == KDR_OK, "%s",
        kdr_last_report(board));
  unsigned long long records = 0;
  double before = 0;
  int code;
  while ((code = kdr_sample_next(run, &record)) == KDR_OK) {
    CHECK(record.seq == records && record.count == 5 && record.monotonic > before &&
              record.time > 1.7e9, "record %llu: seq %llu, %zu values", records, record.seq,
          record.count);
    const double values[] = {1.19624, 200, 1, 0, 1};
    for (int index = 0; index < 5; ++index)
      CHECK(record.values[index] == values[index], "value %d: %g", index, record.values[index]);
    before = record.monotonic;
    ++records;
  }
  CHECK(code == KDR_END && records == 3, "%d after %llu records: %s", code, records,
        kdr_last_report(board));
  CHECK(kdr_sample_next(run, &record) == KDR_END, "the end stays");
  kdr_sample_close(run);
  /* Names in upper case are the same channels. */
  CHECK(kdr_sample_open(&run, board, "EAD0,Eb3", 50, 1) == KDR_OK, "%s", kdr_last_report(board));
  CHECK(kdr_sample_next(run, &record) == KDR_OK && record.count == 2 &&
            record.values[0] == 1.19624 && record.values[1] == 1,
        "upper case: %s", kdr_last_report(board));
  kdr_sample_close(run);
  /* A rate the board cannot reach: refused by kdr sample, with the highest it can. */
  CHECK(kdr_sample_open(&run, board, "ead0-7", 1e6, 2) == KDR_OK, "%s", kdr_last_report(board));
  CHECK(kdr_sample_next(run, &record) == KDR_EINVAL &&
            strstr(kdr_last_report(board), "at most") != NULL,
        "too fast: %s", kdr_last_report(board));
  kdr_sample_close(run);
}

/* Every argument out of range: KDR_EINVAL, a report, and no access at all. */
static void refusals(kdr_board *board, const struct sim_board *sim) {
  double volts;
  int value;
  unsigned mask;
  char text[KDR_TEXT_MAX];
  kdr_sampling *run;
  struct kdr_request bad_batch[] = {{KDR_READ_DIGITAL, 0, 0, 0, 0}, {KDR_READ_DIGITAL, 16, 0, 0, 0}};
  sim_clear_trace(sim);
  const struct { const char *what; int code; } cases[] = {
    {"ead -1", kdr_read_analog(board, -1, &volts)},
    {"ead 8", kdr_read_analog(board, 8, &volts)},
    {"ead no result", kdr_read_analog(board, 0, NULL)},
    {"ea 8", kdr_read_analog_raw(board, 8, &value)},
    {"ea no result", kdr_read_analog_raw(board, 0, NULL)},
    {"sad 2", kdr_write_analog(board, 2, 1.0, NULL)},
    {"sad -1", kdr_write_analog(board, -1, 1.0, NULL)},
    {"sad -0.01 V", kdr_write_analog(board, 0, -0.01, NULL)},
    {"sad 9.0001 V", kdr_write_analog(board, 0, 9.0001, NULL)},
    {"sad NaN", kdr_write_analog(board, 0, NAN, NULL)},
    {"sad infinity", kdr_write_analog(board, 0, INFINITY, NULL)},
    {"sa 256", kdr_write_analog_raw(board, 0, 256)},
    {"sa -1", kdr_write_analog_raw(board, 0, -1)},
    {"sa channel 2", kdr_write_analog_raw(board, 2, 0)},
    {"eb 16", kdr_read_digital(board, 16, &value)},
    {"eb -1", kdr_read_digital(board, -1, &value)},
    {"eb no result", kdr_read_digital(board, 0, NULL)},
    {"all no result", kdr_read_digital_all(board, NULL)},
    {"sb 16", kdr_write_digital(board, 16, 1)},
    {"sb state 2", kdr_write_digital(board, 0, 2)},
    {"sb state -1", kdr_write_digital(board, 0, -1)},
    {"sb query 16", kdr_digital_output(board, 16, &value)},
    {"sb query no result", kdr_digital_output(board, 0, NULL)},
    {"title short", kdr_title(board, text, KDR_TEXT_MAX - 1)},
    {"detail NULL", kdr_detail(board, NULL, KDR_TEXT_MAX)},
    {"batch with one bad", kdr_batch(board, bad_batch, 2)},
    {"batch NULL", kdr_batch(board, NULL, 3)},
    {"sample ead8", kdr_sample_open(&run, board, "ead8", 10, 1)},
    {"sample ea0-9", kdr_sample_open(&run, board, "ea0-9", 10, 1)},
    {"sample twice", kdr_sample_open(&run, board, "eb0-3,eb2", 10, 1)},
    {"sample empty", kdr_sample_open(&run, board, "", 10, 1)},
    {"sample nonsense", kdr_sample_open(&run, board, "ead0,x1", 10, 1)},
    {"sample rate 0", kdr_sample_open(&run, board, "ead0", 0, 1)},
    {"sample rate NaN", kdr_sample_open(&run, board, "ead0", NAN, 1)},
    {"sample rate 1e300", kdr_sample_open(&run, board, "ead0", 1e300, 1)},
    {"no board", kdr_read_analog(NULL, 0, &volts)},
  };
  (void)mask;
  for (size_t index = 0; index < sizeof cases / sizeof cases[0]; ++index)
    CHECK(cases[index].code == KDR_EINVAL, "%s: %d", cases[index].what, cases[index].code);
  CHECK(kdr_write_analog(board, 0, 12.0, NULL) == KDR_EINVAL &&
            strstr(kdr_last_report(board), "0 to 9 V") != NULL, "report: %s",
        kdr_last_report(board));
  char *trace = sim_trace(sim);
  CHECK(trace[0] == '\0', "the refused calls reached the board:\n%s", trace);
  free(trace);
}

int main(void) {
  struct sim_board sim;
  if (sim_make(&sim, "ea 0 = 1.20 V\nea 5 = 200\neb 3 = on\neb 12 = on\n") != 0) return 1;
  kdr_board *board;
  if (kdr_open(&board, sim.launcher) != KDR_OK) {
    fprintf(stderr, "kdr_open: %s\n", kdr_last_report(NULL));
    return 1;
  }
  reads(board, &sim);
  writes(board, &sim);
  nearest_bytes(board, &sim);
  texts(board);
  batch(board, &sim);
  sampling(board);
  refusals(board, &sim);
  kdr_close(board);
  sim_remove(&sim);
  if (failures == 0) printf("every call checked against the board\n");
  return failures == 0 ? 0 : 1;
}
