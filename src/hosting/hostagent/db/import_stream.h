// The pieces an SQL import streams through: readers and sinks over plain
// descriptors, the byte counter the progress bar reads, the slowed reader of
// test mode, and the line filter between the dump and the client. Nothing
// here holds more than a buffer of the dump, however long its lines are.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace hostagent {

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes into buf; 0 at the end.
  virtual base::Result<size_t> read(char* buf, size_t n) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Error write(const char* data, size_t n) = 0;
};

// Reads a descriptor it does not own.
class FdReader : public Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Result<size_t> read(char* buf, size_t n) override;

 private:
  int fd_;
  std::string name_;
};

// Writes to a descriptor it does not own; remembers when the reading side
// had gone (a client that stopped at an error closes its input).
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  base::Error write(const char* data, size_t n) override;
  bool readerGone() const { return gone_; }

 private:
  int fd_;
  bool gone_ = false;
};

// Everything written is dropped.
class NullSink : public Sink {
 public:
  base::Error write(const char*, size_t) override { return {}; }
};

// Adds the length of every read to a counter that other threads read.
class CountReader : public Reader {
 public:
  CountReader(Reader& in, std::atomic<int64_t>& count) : in_(in), count_(count) {}
  base::Result<size_t> read(char* buf, size_t n) override;

 private:
  Reader& in_;
  std::atomic<int64_t>& count_;
};

// Test mode: 64 KiB per 20 milliseconds, and a cancelled job fails the read.
class SlowReader : public Reader {
 public:
  SlowReader(Reader& in, std::stop_token stop) : in_(in), stop_(std::move(stop)) {}
  base::Result<size_t> read(char* buf, size_t n) override;

 private:
  Reader& in_;
  std::stop_token stop_;
};

inline constexpr size_t kImportBuffer = 1 << 20;

// Copies in to out line by line. With clean, lines that create a database
// or switch to one (also inside versioned comments) are left out and
// counted in dropped, and DEFINER clauses are cut from lines that carry one
// in their first 4096 bytes. A line longer than the buffer is decided by
// its start and streamed; its DEFINER clauses are cut from the part held.
base::Error filterSQL(Sink& out, Reader& in, bool clean, int64_t& dropped);

// "1,50 GB", "12,3 MB", "512 KB".
std::string fmtSize(int64_t n);
// Whole seconds as "45s", "2m5s", "1h0m0s".
std::string fmtElapsed(int64_t seconds);

}  // namespace hostagent
