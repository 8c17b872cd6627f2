// The KDR board from C++: a thin layer over libkdr (kdr.h), header-only.
//
//   kdr::Board board;                    // kdr session, found as kdr_open finds it
//   double volts = board.read_analog(0);
//   board.write_digital(3, true);
//   for (const kdr::Record& record : board.sample("ead0-3,eb0", 100, 50)) ...
//
// A failure throws kdr::BoardError or one of its kinds: kdr::BoardBusy,
// kdr::BoardAccessError, kdr::BoardNotFound, kdr::SessionEnded; an argument
// out of range throws std::invalid_argument (nothing is sent). what() is the
// whole report. The rule for threads is the C library's: one Board may be
// shared by threads, its calls are made one at a time.
#ifndef KDR_BOARD_HPP
#define KDR_BOARD_HPP

#include <kdr.h>

#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kdr {

class BoardError : public std::runtime_error {
 public:
  BoardError(int code, const std::string& report) : std::runtime_error(report), code_(code) {}
  // The C library's code (KDR_EIO...).
  int code() const noexcept { return code_; }

 private:
  int code_;
};
class BoardBusy : public BoardError { using BoardError::BoardError; };
class BoardAccessError : public BoardError { using BoardError::BoardError; };
class BoardNotFound : public BoardError { using BoardError::BoardError; };
class SessionEnded : public BoardError { using BoardError::BoardError; };

namespace detail {
inline std::string report_of(int code, kdr_board* board) {
  std::string report = kdr_last_report(board);
  return report.empty() ? kdr_strerror(code) : report;
}
[[noreturn]] inline void raise(int code, kdr_board* board) {
  std::string report = report_of(code, board);
  switch (code) {
    case KDR_EINVAL: throw std::invalid_argument(report);
    case KDR_EBUSY: throw BoardBusy(code, report);
    case KDR_EACCESS: throw BoardAccessError(code, report);
    case KDR_ENODEV: throw BoardNotFound(code, report);
    case KDR_EENDED: throw SessionEnded(code, report);
    default: throw BoardError(code, report);
  }
}
inline void check(int code, kdr_board* board) {
  if (code != KDR_OK) raise(code, board);
}
}  // namespace detail

// One scan of a sampling run: see struct kdr_record.
struct Record {
  unsigned long long seq = 0;
  double monotonic = 0;
  double time = 0;
  unsigned long long missed = 0;
  std::vector<double> values;
};

// The records of a sampling run as an input range; the run ends with the object.
class Sampling {
 public:
  class iterator {
   public:
    using value_type = Record;
    using difference_type = std::ptrdiff_t;
    using reference = const Record&;
    using pointer = const Record*;
    using iterator_category = std::input_iterator_tag;
    iterator() = default;
    explicit iterator(Sampling* run) : run_(run) { ++*this; }
    reference operator*() const { return run_->record_; }
    pointer operator->() const { return &run_->record_; }
    iterator& operator++() {
      if (run_ != nullptr && !run_->next()) run_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& other) const { return run_ == other.run_; }
    bool operator!=(const iterator& other) const { return run_ != other.run_; }

   private:
    Sampling* run_ = nullptr;
  };

  Sampling(kdr_board* board, const std::string& channels, double rate, unsigned long count)
      : board_(board) {
    detail::check(kdr_sample_open(&run_, board, channels.c_str(), rate, count), board);
  }
  Sampling(Sampling&& other) noexcept
      : board_(other.board_), run_(std::exchange(other.run_, nullptr)) {}
  Sampling& operator=(Sampling&& other) noexcept {
    std::swap(board_, other.board_);
    std::swap(run_, other.run_);
    return *this;
  }
  Sampling(const Sampling&) = delete;
  Sampling& operator=(const Sampling&) = delete;
  ~Sampling() { kdr_sample_close(run_); }

  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

  // The next record, or false at the run's end; throws on a failure.
  bool next() {
    struct kdr_record record;
    int code = kdr_sample_next(run_, &record);
    if (code == KDR_END) return false;
    detail::check(code, board_);
    record_.seq = record.seq;
    record_.monotonic = record.monotonic;
    record_.time = record.time;
    record_.missed = record.missed;
    record_.values.assign(record.values, record.values + record.count);
    return true;
  }

 private:
  kdr_board* board_;
  kdr_sampling* run_ = nullptr;
  Record record_;
};

class Board {
 public:
  // kdr session under launcher (empty: none), such as
  // {"kdrsim", "--board", "board.txt", "--"}.
  explicit Board(const std::vector<std::string>& launcher = {}) {
    std::vector<const char*> arguments;
    for (const std::string& argument : launcher) arguments.push_back(argument.c_str());
    arguments.push_back(nullptr);
    detail::check(kdr_open(&board_, arguments.data()), nullptr);
  }
  Board(Board&& other) noexcept : board_(std::exchange(other.board_, nullptr)) {}
  Board& operator=(Board&& other) noexcept {
    std::swap(board_, other.board_);
    return *this;
  }
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;
  ~Board() { kdr_close(board_); }

  double read_analog(int channel) {
    double volts;
    check(kdr_read_analog(live(), channel, &volts));
    return volts;
  }
  int read_analog_raw(int channel) {
    int value;
    check(kdr_read_analog_raw(live(), channel, &value));
    return value;
  }
  // The volts of the byte that the board took.
  double write_analog(int channel, double volts) {
    double written;
    check(kdr_write_analog(live(), channel, volts, &written));
    return written;
  }
  void write_analog_raw(int channel, int value) {
    check(kdr_write_analog_raw(live(), channel, value));
  }
  bool read_digital(int channel) {
    int on;
    check(kdr_read_digital(live(), channel, &on));
    return on != 0;
  }
  unsigned read_digital_all() {
    unsigned mask;
    check(kdr_read_digital_all(live(), &mask));
    return mask;
  }
  void write_digital(int channel, bool on) { check(kdr_write_digital(live(), channel, on)); }
  bool digital_output(int channel) {
    int on;
    check(kdr_digital_output(live(), channel, &on));
    return on != 0;
  }
  std::string title() { return text(kdr_title); }
  std::string detail() { return text(kdr_detail); }

  // The requests at once; each gets its result and status. Throws the first
  // failure's exception.
  void batch(std::vector<kdr_request>& requests) {
    check(kdr_batch(live(), requests.data(), requests.size()));
  }

  Sampling sample(const std::string& channels, double rate, unsigned long count = 0) {
    return Sampling(live(), channels, rate, count);
  }

  // The C handle, for calls of kdr.h.
  kdr_board* handle() const noexcept { return board_; }

 private:
  kdr_board* live() const {
    if (board_ == nullptr) throw std::logic_error("kdr::Board: used after it was moved from");
    return board_;
  }
  void check(int code) const { detail::check(code, board_); }
  std::string text(int (*call)(kdr_board*, char*, std::size_t)) {
    char text[KDR_TEXT_MAX];
    check(call(live(), text, sizeof text));
    return text;
  }

  kdr_board* board_ = nullptr;
};

}  // namespace kdr

#endif
