/*
 * Writes and reads a bundle as a tar stream inside one zstd frame, with libarchive handling the
 * tar and calling back for the compressed side. A writer takes begin_member, then write for that
 * member's data, and finish once after the last one. A reader's constructor already consumes the
 * format member and the manifest; the caller then sets limit_rest, takes the members in their
 * stored order with expect_member and read, and closes with expect_end. Exceptions raised inside a
 * callback wait in State::failure until libarchive has returned.
 */
#include "tree/tree_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "tree/tree_error.h"

namespace quorvanta::tree {
namespace {

constexpr int kBundleLevel = 19;
// Shared by both sides: the writer's window is 2^27 bytes (128 MiB), and the reader refuses a
// frame that needs more. Raising it would produce bundles that readers built with the smaller
// value reject.
constexpr int kBundleWindowLog = 27;
constexpr std::size_t kBlock = 128u << 10;

struct ArchiveEntryFree {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

}  // namespace

// --- writing --------------------------------------------------------------

struct BundleWriter::State {
  ByteSink* out = nullptr;
  ZSTD_CCtx* zstd = nullptr;
  archive* tar = nullptr;
  std::vector<char> buffer;
  std::exception_ptr failure;  // thrown by the sink inside libarchive's call

  ~State() {
    // The tar goes first: freeing an archive that was not closed makes libarchive close it, which
    // can still call write_callback and so needs the zstd context, the buffer and the sink.
    if (tar != nullptr) archive_write_free(tar);
    ZSTD_freeCCtx(zstd);
  }

  void compress(const void* data, std::size_t length, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data, length, 0};
    while (true) {
      ZSTD_outBuffer out_buffer{buffer.data(), buffer.size(), 0};
      const std::size_t left = ZSTD_compressStream2(zstd, &out_buffer, &in, mode);
      if (ZSTD_isError(left)) throw std::bad_alloc();
      if (out_buffer.pos > 0) out->append(buffer.data(), out_buffer.pos);
      // When continuing, the call is done once the input is taken, though zstd may still hold some
      // of it back. When ending, `left` counts what remains to be flushed, so the loop runs until
      // it is 0 and the frame is complete.
      const bool done = mode == ZSTD_e_continue ? in.pos == in.size : left == 0;
      if (done) return;
    }
  }

  static la_ssize_t write_callback(archive*, void* client, const void* data, size_t length) {
    auto* state = static_cast<State*>(client);
    try {
      state->compress(data, length, ZSTD_e_continue);
    } catch (...) {
      // An exception must not unwind through libarchive's C frames; it is kept here and check
      // throws it again.
      state->failure = std::current_exception();
      return -1;
    }
    return static_cast<la_ssize_t>(length);
  }

  void check(int status) {
    // The sink's own error comes first, as libarchive would only know that its callback failed.
    // Warnings pass; the statuses below ARCHIVE_WARN, failed and fatal, throw.
    if (failure) std::rethrow_exception(failure);
    if (status < ARCHIVE_WARN) fail_bundle_write(out->name(), archive_error_string(tar));
  }
};

// `threads` is held between 1 and 16: 0 becomes 1 and 40 becomes 16. If a step throws, state_ is
// already a complete member, so its destructor frees what was created so far.
BundleWriter::BundleWriter(ByteSink& out, std::uint32_t threads) : state_(std::make_unique<State>()) {
  state_->out = &out;
  state_->buffer.resize(ZSTD_CStreamOutSize());
  state_->zstd = ZSTD_createCCtx();
  if (state_->zstd == nullptr) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(state_->zstd, ZSTD_c_compressionLevel, kBundleLevel);
  ZSTD_CCtx_setParameter(state_->zstd, ZSTD_c_windowLog, kBundleWindowLog);
  ZSTD_CCtx_setParameter(state_->zstd, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(state_->zstd, ZSTD_c_checksumFlag, 1);
  // With one worker or more zstd gives the same bytes for any number of
  // them, so the bundle does not depend on -j.
  ZSTD_CCtx_setParameter(state_->zstd, ZSTD_c_nbWorkers,
                         static_cast<int>(threads < 1    ? 1
                                          : threads > 16 ? 16
                                                         : threads));
  state_->tar = archive_write_new();
  if (state_->tar == nullptr) throw std::bad_alloc();
  archive_write_set_format_pax_restricted(state_->tar);
  archive_write_add_filter_none(state_->tar);
  archive_write_set_bytes_per_block(state_->tar, 10240);
  // A last block size of 1 keeps libarchive from padding the tar's final block to the full 10240
  // bytes.
  archive_write_set_bytes_in_last_block(state_->tar, 1);
  state_->check(archive_write_open2(state_->tar, state_.get(), nullptr, &State::write_callback, nullptr, nullptr));
}

BundleWriter::~BundleWriter() = default;

// Mode, owner and time are fixed so that the header depends on the name and size alone, and equal
// input gives equal bytes. The size goes out before the data, so the writes that follow must add
// up to exactly `size`.
void BundleWriter::begin_member(const std::string& name, std::uint64_t size) {
  std::unique_ptr<archive_entry, ArchiveEntryFree> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  archive_entry_set_mtime(entry.get(), 0, 0);
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  state_->check(archive_write_header(state_->tar, entry.get()));
}

void BundleWriter::write(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const std::size_t piece = length < kBlock ? length : kBlock;
    const la_ssize_t written = archive_write_data(state_->tar, bytes, piece);
    state_->check(written < 0 ? ARCHIVE_FATAL : ARCHIVE_OK);
    // libarchive may accept less than the piece offered, so the position moves by what it took.
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

// The order matters: closing the tar still sends its end blocks through write_callback, and only
// then may the zstd frame be ended, which also adds the checksum. Until this has run the frame is
// incomplete and a reader reports the bundle as cut short.
void BundleWriter::finish() {
  state_->check(archive_write_close(state_->tar));
  state_->compress(nullptr, 0, ZSTD_e_end);
}

// --- reading --------------------------------------------------------------

std::size_t FdBundleInput::read(void* buffer, std::size_t length) {
  while (true) {
    const ssize_t got = ::read(fd_, buffer, length);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) fail_io(shown_, ErrorDetail::tree_read_failed, errno);
  }
}

std::size_t MemoryBundleInput::read(void* buffer, std::size_t length) {
  const std::size_t piece = length < bytes_.size() ? length : bytes_.size();
  std::memcpy(buffer, bytes_.data(), piece);
  // The view itself is the read position: with 10 bytes left, a read of 4 leaves 6, and an empty
  // view gives 0, the end.
  bytes_.remove_prefix(piece);
  return piece;
}

std::uint64_t bundle_member_allowance(std::uint64_t size) {
  // The data padded to 512-byte blocks, a header and a pax header.
  return (size + 511) / 512 * 512 + 3 * 512;
}

struct BundleReader::State {
  BundleInput* input = nullptr;
  std::string shown;
  ZSTD_DCtx* zstd = nullptr;
  archive* tar = nullptr;
  std::vector<char> compressed;
  ZSTD_inBuffer in{nullptr, 0, 0};
  std::vector<char> plain;
  bool input_ended = false;
  // Separate from input_ended: the source can run dry before the frame is complete, and bytes can
  // follow a complete frame.
  bool frame_ended = false;
  bool started = false;
  std::uint64_t produced = 0;
  // Holds while the constructor reads the format member and the manifest, whose size is not known
  // yet; limit_rest replaces it.
  std::uint64_t limit = kLargestManifest + 64 * 1024;
  std::exception_ptr failure;
  // Bytes of the current member not yet handed out. Whoever reads a header must set it before
  // calling read.
  std::uint64_t member_left = 0;

  ~State() {
    if (tar != nullptr) archive_read_free(tar);
    ZSTD_freeDCtx(zstd);
  }

  // Decompresses the next bytes into `plain`; how many (0 at the frame's end).
  std::size_t inflate() {
    while (true) {
      // Once the frame has ended zstd is not called again, as it would take following bytes for a
      // new frame; they stay in `in` for expect_end to find.
      if (frame_ended) return 0;
      if (in.pos == in.size && !input_ended) {
        const std::size_t got = input->read(compressed.data(), compressed.size());
        if (got == 0) input_ended = true;
        // Looked at once, on the first bytes, so that a file of another kind is reported as not a
        // bundle and not as a damaged one.
        if (!started && got > 0) {
          started = true;
          if (got < 4 || std::memcmp(compressed.data(), "\x28\xB5\x2F\xFD", 4) != 0) {
            fail_not_a_bundle(shown, ErrorDetail::bundle_not_zstd);
          }
        }
        in = {compressed.data(), got, 0};
      }
      if (in.pos == in.size && input_ended) {
        if (!started) fail_not_a_bundle(shown, ErrorDetail::bundle_empty);
        fail_damaged_bundle(shown, ErrorDetail::bundle_ends_in_data);
      }
      ZSTD_outBuffer out{plain.data(), plain.size(), 0};
      const std::size_t status = ZSTD_decompressStream(zstd, &out, &in);
      if (ZSTD_isError(status)) {
        if (ZSTD_getErrorCode(status) == ZSTD_error_frameParameter_windowTooLarge) {
          fail_damaged_bundle(shown, ErrorDetail::bundle_window_too_large);
        }
        fail_damaged_bundle(shown, ErrorDetail::bundle_compression_damaged, {}, ZSTD_getErrorName(status));
      }
      produced += out.pos;
      // Tested before the block is passed on, so the excess is at most one buffer. With a limit of
      // 1,000,000 and 900,000 produced, a full block of 131,072 makes 1,031,072 and is refused.
      if (produced > limit) {
        fail_damaged_bundle(shown, ErrorDetail::bundle_bomb);
      }
      if (status == 0) frame_ended = true;
      // zstd can take input without giving output, and libarchive reads 0 as the end, so the loop
      // goes on until there are bytes or the frame is over.
      if (out.pos > 0 || frame_ended) return out.pos;
    }
  }

  static la_ssize_t read_callback(archive*, void* client, const void** block) {
    auto* state = static_cast<State*>(client);
    try {
      *block = state->plain.data();
      return static_cast<la_ssize_t>(state->inflate());
    } catch (...) {
      state->failure = std::current_exception();
      return -1;
    }
  }

  // A failure kept by read_callback is the real cause and wins over libarchive's message about it.
  [[noreturn]] void refuse(ErrorDetail what) {
    if (failure) std::rethrow_exception(failure);
    const char* why = archive_error_string(tar);
    fail_damaged_bundle(shown, what, {}, why != nullptr ? why : "");
  }

  // Moves to the next member, which must be the one expected: names are compared exactly, so a
  // missing, extra or reordered member fails here.
  archive_entry* next(const std::string& name, std::uint64_t size) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(tar, &entry);
    if (status == ARCHIVE_EOF) {
      if (failure) std::rethrow_exception(failure);
      fail_damaged_bundle(shown, ErrorDetail::bundle_ends_before_member, name);
    }
    if (status < ARCHIVE_WARN) refuse(ErrorDetail::bundle_tar_damaged);
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr || name != path) {
      throw Error(ErrorCode::damaged, ErrorDetail::bundle_member_unnamed, shown)
          .with_related(path != nullptr ? path : "")
          .with_part(error_part(ErrorDetail::none, name));
    }
    // A hard link in a tar can carry the type of a regular file, so the link targets are checked
    // as well as the type.
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
        archive_entry_filetype(entry) != AE_IFREG) {
      fail_damaged_bundle(shown, ErrorDetail::bundle_member_not_file, name);
    }
    const la_int64_t actual = archive_entry_size(entry);
    if (!archive_entry_size_is_set(entry) || actual < 0 || static_cast<std::uint64_t>(actual) != size) {
      fail_size_mismatch(shown, ErrorDetail::bundle_member_size_differs, name, size,
                         actual < 0 ? 0 : static_cast<std::uint64_t>(actual));
    }
    member_left = size;
    return entry;
  }
};

BundleReader::BundleReader(BundleInput& input, std::string shown)
    : state_(std::make_unique<State>()), shown_(std::move(shown)) {
  State& state = *state_;
  state.input = &input;
  state.shown = shown_;
  state.compressed.resize(ZSTD_DStreamInSize());
  state.plain.resize(kBlock);
  state.zstd = ZSTD_createDCtx();
  if (state.zstd == nullptr) throw std::bad_alloc();
  ZSTD_DCtx_setParameter(state.zstd, ZSTD_d_windowLogMax, kBundleWindowLog);
  state.tar = archive_read_new();
  if (state.tar == nullptr) throw std::bad_alloc();
  archive_read_support_format_tar(state.tar);
  // Opening may already pull the first block through inflate, so the buffers and the zstd context
  // have to be ready by now.
  if (archive_read_open(state.tar, &state, nullptr, &State::read_callback, nullptr) != ARCHIVE_OK) {
    if (state.failure) std::rethrow_exception(state.failure);
    fail_not_a_bundle(shown_, ErrorDetail::bundle_not_tar);
  }
  archive_entry* entry = nullptr;
  const int status = archive_read_next_header(state.tar, &entry);
  // Asked before the header is judged, so that a read or decompression error isn't reported as a
  // missing format member.
  if (state.failure) std::rethrow_exception(state.failure);
  const char* first = status >= ARCHIVE_WARN ? archive_entry_pathname(entry) : nullptr;
  if (first == nullptr || std::string_view(first) != kFormatMember) {
    fail_not_a_bundle(shown_, ErrorDetail::bundle_no_format_member, kFormatMember);
  }
  const la_int64_t format_size = archive_entry_size(entry);
  if (archive_entry_filetype(entry) != AE_IFREG || format_size != static_cast<la_int64_t>(kFormatText.size())) {
    fail_not_a_bundle(shown_, ErrorDetail::bundle_format_unknown);
  }
  // Set by hand because this header was not read through State::next.
  state.member_left = kFormatText.size();
  if (read_member(kFormatText.size()) != kFormatText) {
    fail_not_a_bundle(shown_, ErrorDetail::bundle_version_unknown);
  }
  archive_entry* manifest = nullptr;
  const int manifest_status = archive_read_next_header(state.tar, &manifest);
  if (manifest_status == ARCHIVE_EOF) fail_damaged_bundle(shown_, ErrorDetail::bundle_ends_before_manifest);
  if (manifest_status < ARCHIVE_WARN) state.refuse(ErrorDetail::bundle_tar_damaged);
  const char* name = archive_entry_pathname(manifest);
  if (name == nullptr || std::string_view(name) != kManifestMember || archive_entry_filetype(manifest) != AE_IFREG) {
    fail_damaged_bundle(shown_, ErrorDetail::bundle_second_not_manifest);
  }
  const la_int64_t size = archive_entry_size(manifest);
  // Bounded before read_member allocates a string of the size the header claims.
  if (size <= 0 || static_cast<std::uint64_t>(size) > kLargestManifest) {
    fail_damaged_bundle(shown_, ErrorDetail::bundle_manifest_size);
  }
  state.member_left = static_cast<std::uint64_t>(size);
  manifest_text_ = read_member(static_cast<std::uint64_t>(size));
}

BundleReader::~BundleReader() = default;

void BundleReader::limit_rest(std::uint64_t bytes) {
  // Counted from what has been produced so far: after 200,000 bytes, limit_rest(1,000,000) sets
  // the limit to 1,265,536. A sum that would wrap becomes UINT64_MAX.
  const std::uint64_t room = bytes + 64 * 1024;  // the tar's end and its padding
  state_->limit = state_->produced + room < state_->produced ? UINT64_MAX : state_->produced + room;
}

void BundleReader::expect_member(const std::string& name, std::uint64_t size) { state_->next(name, size); }

// May give fewer bytes than asked for, and gives 0 only when the member is used up. While data is
// left `length` must not be 0, because an empty result then counts as a bundle that was cut short.
std::size_t BundleReader::read(void* buffer, std::size_t length) {
  State& state = *state_;
  if (state.member_left == 0) return 0;
  if (length > state.member_left) length = static_cast<std::size_t>(state.member_left);
  const la_ssize_t got = archive_read_data(state.tar, buffer, length);
  if (got < 0) state.refuse(ErrorDetail::bundle_data_damaged);
  if (got == 0) {
    if (state.failure) std::rethrow_exception(state.failure);
    fail_damaged_bundle(shown_, ErrorDetail::bundle_ends_in_member);
  }
  state.member_left -= static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

// member_left must cover `size` beforehand. The loop then ends, as read either moves on or throws.
std::string BundleReader::read_member(std::uint64_t size) {
  std::string data(size, '\0');
  std::size_t at = 0;
  while (at < size) at += read(data.data() + at, size - at);
  return data;
}

void BundleReader::expect_end() {
  State& state = *state_;
  archive_entry* entry = nullptr;
  const int status = archive_read_next_header(state.tar, &entry);
  if (status != ARCHIVE_EOF) {
    if (status < ARCHIVE_WARN) state.refuse(ErrorDetail::bundle_tar_damaged);
    const char* name = archive_entry_pathname(entry);
    fail_damaged_bundle(shown_, ErrorDetail::bundle_member_unnamed, name != nullptr ? name : "");
  }
  if (state.failure) std::rethrow_exception(state.failure);
  // The rest of the frame: its last blocks and its checksum. Anything after
  // the frame is not part of a bundle.
  while (state.inflate() > 0) {
  }
  // Bytes after the frame can be in the chunk already read or still in the source, so both are
  // checked; the source is asked for one byte unless it has reported its end.
  if (state.in.pos < state.in.size) fail_damaged_bundle(shown_, ErrorDetail::bundle_bytes_after_end);
  char extra = 0;
  if (!state.input_ended && state.input->read(&extra, 1) != 0)
    fail_damaged_bundle(shown_, ErrorDetail::bundle_bytes_after_end);
}

}  // namespace quorvanta::tree
