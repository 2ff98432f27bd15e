// Rebuilding the new file from the old file and a patch's records.
//
// The records (layout in format.h) are replayed in order from offset 0 of the
// patch up to the trailer, each one appending its bytes to the new file: a
// copy record the `length` bytes of the old file that start at `offset`, a
// literal record the `length` bytes that follow it in the patch.
//
// One applier does this for every caller: `StreamApplier`, fed the patch in
// pieces of any size as they arrive. `patch_apply` feeds it a whole patch
// that is at hand. A patch that arrives as a stream is recognised as plain
// or compressed from its first bytes (common/stream_decoder.h); its trailer
// comes last, so every record is replayed as soon as it is known to lie in
// front of the trailer, and only the last bytes fed, which may still be the
// trailer (4095 at most, the longest trailer a reader accepts), are held
// back. Its memory is therefore bounded whatever the patch's size.
//
// Every number read from the patch is checked before it is used, since
// patches come from people other than the user: a record, its numbers and its
// data included, must end at or before the trailer (record_io.h), and a copy
// record's range (offset + length, computed in 64 bits) must lie inside the
// old file. A patch that fails a check is damaged; the replay throws
// Error(damaged) naming the patch, with its detail:
//   record_cut_off     its last record is cut off by the end of the records
//   copy_outside_old   it copies from past the old file's end (expected: the
//                      old file's size, actual: where the copy ends)
//   rebuilds_too_much  it would rebuild a file of 2 GiB or more (limit)
// (the last one before the record that would reach 2 GiB is replayed).
//
// The old file must be below 2 GiB, and when the trailer records the old
// size it must be that size, else Error(wrong_old_file, old_size_differs)
// naming it (expected: the recorded size, actual: its size); when the patch
// records the old file's CRC-32 it must have it, else Error(wrong_old_file,
// old_crc_differs) with the two CRC-32s, the one it has already taken. When
// the patch records the new file's length or CRC-32, what was appended must
// have them, else Error(damaged, result_differs) naming the patch, with the
// recorded and the rebuilt value. A source that reads short throws
// Error(cant_read) naming it; an old file whose mapped bytes were cut short
// while it was read throws Error(input_changed) whatever else it made of
// them.
//
// A patch fed as a stream is refused with the very error a reader of the
// whole patch gives (the gzip reader, trailer_read and patch_apply, in that
// order), which is why a record's damage found early is only thrown once
// the trailer has been read: a patch made from another old file, or no
// patch at all, is refused as such first. Appending goes on as far as the
// records are sound; the caller commits the new file only once `finish`
// returns.
//
// Memory: no allocation follows a length read from the patch. The old file
// is read from its own bytes when its source has them (mapped or held);
// otherwise it is held whole when that fits (common/memory_rule.h: copy
// records reach anywhere in it), and read in pieces when even that fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "common/byte_stream.h"
#include "patchfile/format.h"
#include "patchfile/trailer_reader.h"

namespace quorvanta {

struct ApplyResult {
  std::uint64_t new_size = 0;  // bytes appended to the new file
};

// Replays a patch fed to it piece by piece into `new_file`, from `old_file`;
// both are the caller's and must outlive the applier. Never commits or
// discards `new_file`: the caller commits it once `finish` returns, and
// drops it when anything here threw.
//
// Once a call has thrown, every later call throws the same error again.
// Feeding or finishing after `finish` returned throws Error(invalid_argument).
class StreamApplier {
 public:
  // Patch bytes held back at most (`held`): the longest trailer, and the
  // start of a record's numbers that are not all there yet.
  static constexpr std::size_t kMostHeld = format::kMaxTrailerSize + 8;

  // For a patch that arrives as a stream, stored plain or compressed; its
  // trailer is read when it ends. `patch_name` names it in refusals.
  // Throws at once for an old file of 2 GiB or more (Error too_big, naming
  // it), and when the old file is held whole and a read of it fails
  // (Error cant_read).
  StreamApplier(ByteSource& old_file, ByteSink& new_file, std::string patch_name);
  // For a plain patch whose trailer the caller has read already: `trailer`,
  // as trailer_read accepted it. The old file is checked against it now,
  // before anything is appended, and of what is fed only the records in
  // front of the trailer are taken.
  StreamApplier(ByteSource& old_file, ByteSink& new_file, std::string patch_name, const Trailer& trailer);
  ~StreamApplier();
  StreamApplier(const StreamApplier&) = delete;
  StreamApplier& operator=(const StreamApplier&) = delete;

  // The next `length` bytes of the patch as stored. Replays the records
  // they complete, appending to `new_file`. Throws as soon as a fault shows
  // that no later byte can mend: damaged or oversized compressed data, a
  // patch of 2 GiB or more, a failed read or append.
  void feed(const void* data, std::size_t length);
  // The patch has ended: reads its trailer, checks the old file, replays
  // the records still held and checks the result, as the comment above
  // says. Returns only when all of it holds.
  ApplyResult finish();

  // The patch's trailer once the applier holds it: given, or read by
  // `finish` by the time it checks the result; nullptr before.
  const Trailer* trailer() const;
  // Bytes of the patch held back now, never more than kMostHeld.
  std::size_t held() const;
  // Bytes of memory the applier holds, its buffers and its decoder's state:
  // fixed when the container is known, whatever the patch's size. The old
  // file held whole when it has no bytes of its own is not counted.
  std::size_t footprint() const;

 private:
  class State;

  template <typename Step>
  auto guarded(Step step);

  ByteSource& old_file_;
  std::unique_ptr<State> state_;
  std::exception_ptr failure_;
};

// Hands `feed` the records of the plain patch `patch`, the bytes in front of
// its trailer (which begins at `records_end`), in order: in large pieces
// straight from its bytes when it has them, else through a buffer. A patch
// that reads short throws Error(cant_read, source_ended_early) naming it.
void patch_feed_records(ByteSource& patch, std::uint64_t records_end,
                        const std::function<void(const std::uint8_t* data, std::size_t length)>& feed);

// Checks the old file and replays every record of `patch` (whose trailer
// `trailer_read` accepted as `trailer`) into `new_file`, through a
// StreamApplier fed the whole patch, with every check and refusal above.
// Never commits or discards `new_file`: the caller commits it once this
// returns, and drops it when this throws. Nothing is appended before the
// old file has been checked.
ApplyResult patch_apply(ByteSource& old_file, ByteSource& patch, const Trailer& trailer, ByteSink& new_file);

// Whether patch_place can rebuild from these: the old file's bytes and the
// plain patch's bytes are both at hand (mapped or held).
bool patch_can_place(const ByteSource& old_file, const ByteSource& patch);

// patch_apply for a whole patch and old file at hand (patch_can_place),
// into a sink that takes the bytes at their offsets: every record is taken
// apart and checked first (while the old file's CRC-32 is taken on another
// thread), with the same checks and refusals, in the same order; only then
// is the new file sized, and its pieces placed, each copied once from the
// old file or the patch, and summed while in cache, on up to `threads`
// threads (the caller's among them). `placed`, when set, is told on the
// caller's thread the bytes placed so far, and last the whole once every
// piece is placed. The caller commits `new_file`
// once this returns, and drops it when this throws.
ApplyResult patch_place(ByteSource& old_file, ByteSource& patch, const Trailer& trailer, PlacingSink& new_file,
                        unsigned threads, const std::function<void(std::uint64_t placed)>& placed = {});

}  // namespace quorvanta
