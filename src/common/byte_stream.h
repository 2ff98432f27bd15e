// The two small interfaces the engines read and write through.
//
// A `ByteSource` is a fixed run of bytes that can be read at any offset: an
// input file (mapped, held in memory or read on demand), a buffer the caller
// holds, a function of the caller's that reads at an offset, a patch
// decompressed into memory. A `ByteSink` takes bytes in order
// and, once everything is there, is committed or discarded: a safe output
// file (nothing reaches the chosen path before the commit), a growing
// buffer, or a sink that only compares what it is given with a source (the
// check of a new patch before it is saved).
//
// The engines know nothing else about files. Failures are thrown as `Error`
// (common/error.h), naming the source or sink by `name()`.
//
// Ownership: whoever opens a source or a sink owns it. An engine reads and
// appends, but never commits, discards or closes what it was given; the
// front end commits a sink once the engine has returned, and drops (so
// discards) it when the engine threw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace quorvanta {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // The path or name shown in messages about this source.
  virtual const std::string& name() const = 0;
  // The number of bytes, fixed when the source was opened.
  virtual std::uint64_t size() const = 0;
  // All `size()` bytes as one range in memory when the source holds them
  // that way (a mapped file, a buffer); nullptr when it reads on demand.
  // Valid for the source's life.
  virtual const std::uint8_t* bytes() const { return nullptr; }
  // Copies up to `length` bytes from `offset` on into `buffer` and returns
  // how many: fewer only past the end, or when a read fails or the file
  // shrank (the caller decides what that means). Never throws.
  virtual std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) = 0;
  // Throws Error(input_changed, source_changed) naming the source when the
  // bytes it handed out through bytes() may not have been its own (a mapped
  // file cut short by another process while it was read reads as zeros
  // there). Whoever reads bytes() asks this before trusting what it read.
  virtual void check_unchanged() const {}
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;

  // The path or name shown in messages about this sink.
  virtual const std::string& name() const = 0;
  // Appends `length` bytes; a failure throws Error naming the sink.
  virtual void append(const void* data, std::size_t length) = 0;
  // The number of bytes appended so far.
  virtual std::uint64_t appended() const = 0;
  // Makes what was appended the sink's result (a file: flush, sync, rename
  // over the chosen path). A failure throws Error; the chosen path then
  // keeps what it held.
  virtual void commit() = 0;
  // Drops what was appended; the chosen path keeps what it held. Never
  // throws; also called by the destructor of a sink not committed.
  virtual void discard() noexcept = 0;
};

// A sink whose whole size is known before its bytes are, which takes them
// at their final offsets in any order, from several threads at once.
class PlacingSink {
 public:
  virtual ~PlacingSink() = default;

  virtual const std::string& name() const = 0;
  // Makes room for exactly `size` bytes, before any `place`; a failure
  // throws Error naming the sink and drops what it held.
  virtual void size_to(std::uint64_t size) = 0;
  // Writes `length` bytes at `offset`, below the size; safe to call from
  // several threads at once for ranges that don't overlap. Never throws:
  // false on a failure, with the system's reason in `reason` (0: none
  // known), which the caller hands to `fail` once no thread writes any more.
  virtual bool place(std::uint64_t offset, const void* data, std::size_t length, int& reason) noexcept = 0;
  // Drops what was placed and throws Error naming the sink, for a failed
  // `place` and its reason.
  [[noreturn]] virtual void fail_placing(int reason) = 0;
};

// A source over bytes someone else holds (not copied; they must outlive it).
class MemorySource final : public ByteSource {
 public:
  MemorySource(const void* data, std::size_t size, std::string name = "(memory)")
      : data_(static_cast<const std::uint8_t*>(data)), size_(size), name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  std::uint64_t size() const override { return size_; }
  const std::uint8_t* bytes() const override { return data_; }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) override;

 private:
  const std::uint8_t* data_;
  std::uint64_t size_;
  std::string name_;
};

// A source read through a function of the caller's, for bytes that are
// neither a file nor a buffer (a library caller's own storage). `read`
// follows read_at's contract: it copies up to `length` bytes from `offset`
// on and returns how many, fewer only past the end or when it failed, and
// never throws. The source stands for `size` bytes.
class CallbackSource final : public ByteSource {
 public:
  using Read = std::function<std::size_t(std::uint64_t offset, void* buffer, std::size_t length)>;
  CallbackSource(std::uint64_t size, Read read, std::string name)
      : size_(size), read_(std::move(read)), name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) override;

 private:
  std::uint64_t size_;
  Read read_;
  std::string name_;
};

// A sink that passes everything on to another, which it does not own.
class PassingSink final : public ByteSink {
 public:
  explicit PassingSink(ByteSink& inner) : inner_(inner) {}
  const std::string& name() const override { return inner_.name(); }
  void append(const void* data, std::size_t length) override { inner_.append(data, length); }
  std::uint64_t appended() const override { return inner_.appended(); }
  void commit() override { inner_.commit(); }
  void discard() noexcept override { inner_.discard(); }

 private:
  ByteSink& inner_;
};

// A sink that keeps what it is given in memory; commit does nothing more.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::string name = "(memory)") : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  void append(const void* data, std::size_t length) override;
  std::uint64_t appended() const override { return bytes_.size(); }
  void commit() override { committed_ = true; }
  void discard() noexcept override { bytes_.clear(); }
  bool committed() const { return committed_; }
  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  std::string name_;
  std::string bytes_;
  bool committed_ = false;
};

// The refusal of a source that gives fewer bytes than it holds:
// Error(cant_read, source_ended_early) naming it.
[[noreturn]] void source_ended_early(const ByteSource& source);

// Reads exactly `length` bytes at `offset`; anything less throws
// source_ended_early.
void source_read_exact(ByteSource& source, std::uint64_t offset, void* buffer, std::size_t length);

// Reads a source from front to back, or nearly so, a byte or a run at a
// time: from the source's own bytes when it has them, otherwise through a
// buffer refilled in large reads. A byte is then a load, not a call.
class SourceReader {
 public:
  explicit SourceReader(ByteSource& source, std::uint64_t position = 0);
  SourceReader(const SourceReader&) = delete;
  SourceReader& operator=(const SourceReader&) = delete;

  ByteSource& source() const { return source_; }
  std::uint64_t position() const { return window_start_ + static_cast<std::uint64_t>(next_ - base_); }
  void seek(std::uint64_t position);

  // The next byte, or -1 at the source's end or when a read fails.
  int read_byte() {
    if (next_ < end_) return *next_++;
    return read_byte_slowly();
  }
  // Read access to the bytes from the position on that are in memory now
  // (refilled when there are none): how many in `available`, 0 at the end or
  // when a read fails. Does not move the position.
  const std::uint8_t* peek(std::size_t& available);
  // Moves the position on by `length` bytes (which peek offered, or not).
  void skip(std::uint64_t length) {
    if (length <= static_cast<std::uint64_t>(end_ - next_)) {
      next_ += length;
      return;
    }
    seek(position() + length);
  }

 private:
  static constexpr std::size_t kBufferSize = 256 * 1024;

  int read_byte_slowly();
  bool refill();

  ByteSource& source_;
  const bool whole_;                        // the source has bytes(): they are the window
  std::unique_ptr<std::uint8_t[]> buffer_;  // none when the source has bytes()
  const std::uint8_t* base_ = nullptr;      // the byte at window_start_
  const std::uint8_t* next_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::uint64_t window_start_ = 0;
};

}  // namespace quorvanta
