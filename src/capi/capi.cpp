// The C functions of libquorvanta (include/quorvanta.h): the boundary where
// the engines' exceptions become a qv_error. Nothing thrown crosses it.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "capi/error_report.h"
#include "capi/library_applier.h"
#include "capi/library_jobs.h"
#include "capi/library_trees.h"
#include "common/error.h"
#include "quorvanta.h"

// The applier a C caller holds: the C++ object, behind the header's
// incomplete type.
struct qv_applier {
  // May throw, so it is run inside run_guarded; the options must already have gone through
  // options_or_defaults.
  explicit qv_applier(const qv_options& options) : impl(options) {}
  quorvanta::LibraryApplier impl;
};

namespace quorvanta {
namespace {

// The header's codes are the engines' numbers.
static_assert(QV_OK == static_cast<int>(ErrorCode::none));
// These pairs must stay equal because error_report casts an ErrorCode straight to the int a caller
// sees, and qv_strerror casts that int back. A number changed on one side stops the build here.
static_assert(QV_ERROR_CANT_OPEN == static_cast<int>(ErrorCode::cant_open));
static_assert(QV_ERROR_CANT_READ == static_cast<int>(ErrorCode::cant_read));
static_assert(QV_ERROR_CANT_WRITE == static_cast<int>(ErrorCode::cant_write));
static_assert(QV_ERROR_NOT_A_PATCH == static_cast<int>(ErrorCode::not_a_patch));
static_assert(QV_ERROR_DAMAGED == static_cast<int>(ErrorCode::damaged));
static_assert(QV_ERROR_WRONG_OLD_FILE == static_cast<int>(ErrorCode::wrong_old_file));
static_assert(QV_ERROR_TOO_BIG == static_cast<int>(ErrorCode::too_big));
static_assert(QV_ERROR_NOTHING_IN_COMMON == static_cast<int>(ErrorCode::nothing_in_common));
static_assert(QV_ERROR_INPUT_CHANGED == static_cast<int>(ErrorCode::input_changed));
static_assert(QV_ERROR_OUT_OF_MEMORY == static_cast<int>(ErrorCode::out_of_memory));
static_assert(QV_ERROR_INVALID_ARGUMENT == static_cast<int>(ErrorCode::invalid_argument));
static_assert(QV_ERROR_INTERNAL == static_cast<int>(ErrorCode::internal));
static_assert(QV_ERROR_CANCELLED == static_cast<int>(ErrorCode::cancelled));

// The header's version is the project's.
static_assert(QV_VERSION_MAJOR == QUORVANTA_VERSION_MAJOR && QV_VERSION_MINOR == QUORVANTA_VERSION_MINOR &&
              QV_VERSION_PATCH == QUORVANTA_VERSION_PATCH);

// The options of 2.0, the first layout that carries its size: every caller
// has at least these. A later library keeps this number and reads more.
constexpr std::size_t kSmallestOptions = offsetof(qv_options, user) + sizeof(void*);
// More than any layout will ever be: a size above it is no size at all
// (options never filled).
constexpr std::size_t kLargestOptions = 4096;

// Zero is the default of every field but the three set here. A new field should keep to that,
// because options_or_defaults takes zero bytes beyond the layout it knows as unset options.
void options_defaults(qv_options& o) {
  std::memset(&o, 0, sizeof o);
  o.size = sizeof o;
  o.checksum = 1;
  o.verify = 1;
}

// The caller's options as this library reads them: what their size covers,
// the defaults beyond it. Bytes past what this library knows are options of
// a newer one: taken when they are all at their defaults (0), refused when
// one was set, which this library would otherwise ignore.
qv_options options_or_defaults(const qv_options* o) {
  // Starting from the defaults means that fields beyond a shorter caller's size keep them after
  // the copy below.
  qv_options options;
  options_defaults(options);
  if (o == nullptr) return options;
  const std::size_t size = o->size;
  // The size is checked before anything else is read, since it says how far the caller's memory
  // may be read. A struct that was merely zeroed has size 0 and is refused here.
  if (size < kSmallestOptions || size > kLargestOptions) {
    throw_error(ErrorCode::invalid_argument, ErrorDetail::options_size);
  }
  // The smaller of the two sizes keeps the copy inside both objects: an older caller's struct is
  // not read past its end, and a newer one's does not overrun `options`.
  std::memcpy(&options, o, std::min(size, sizeof options));
  const auto* bytes = reinterpret_cast<const unsigned char*>(o);
  // Runs only for a caller with a larger layout. If this library's struct had 96 bytes and the
  // caller's 104, bytes 96 to 103 would have to be zero.
  for (std::size_t i = sizeof options; i < size; ++i) {
    if (bytes[i] != 0) throw_error(ErrorCode::invalid_argument, ErrorDetail::options_unknown);
  }
  // The copy brought in the caller's size; from here on the struct has this library's layout, so
  // it carries that size again.
  options.size = sizeof options;
  if (options.threads < 0) throw_error(ErrorCode::invalid_argument, ErrorDetail::negative_threads);
  if (options.gzip != 0 && options.xz != 0) throw_error(ErrorCode::invalid_argument, ErrorDetail::two_containers);
  return options;
}

// NULL and "" count as the same mistake, and `missing` tells the caller which argument it was. The
// result is a copy, independent of the caller's string.
std::string path_argument(const char* path, ErrorDetail missing) {
  if (path == nullptr || *path == '\0') throw_error(ErrorCode::invalid_argument, missing);
  return path;
}

// A path that may be left out: NULL and "" are none.
std::string optional_path(const char* path) { return path == nullptr ? std::string() : std::string(path); }

// Runs `job`, and reports how it ended in `err`. A job may return the line
// of a success that is not plain QV_OK: an old file already up to date.
template <typename Job>
int run_guarded(qv_error* err, Job&& job) noexcept {
  // Since the function is noexcept, an exception that got past these handlers would end the
  // process. std::bad_alloc derives from std::exception and so has to be caught before it, or
  // running out of memory would be reported as an internal fault.
  try {
    std::string up_to_date;
    // A job that returns void has no such line to give, so `up_to_date` stays empty and the call
    // ends as a plain success.
    if constexpr (std::is_same_v<decltype(job()), void>) {
      job();
    } else {
      up_to_date = job();
    }
    if (!up_to_date.empty()) return error_report_notice(err, QV_ALREADY_UP_TO_DATE, up_to_date);
    error_report_success(err);
    return 0;
  } catch (const Error& error) {
    return error_report(err, error);
  } catch (const std::bad_alloc&) {
    return error_report(err, ErrorCode::out_of_memory, "out of memory");
  } catch (const std::exception& error) {
    // The text of what() lives no longer than the exception, which is enough because error_report
    // copies it into `err`.
    return error_report(err, ErrorCode::internal, error.what());
  } catch (...) {
    return error_report(err, ErrorCode::internal, "an unknown fault of libquorvanta");
  }
}

// Runs `step` on the applier, refusing none at all.
template <typename Step>
int on_applier(qv_applier* applier, qv_error* err, Step&& step) noexcept {
  // The NULL test sits inside the guarded job so that it reaches the caller through `err` like any
  // other failure. A failed step does not delete the applier: the caller still has to free it.
  return run_guarded(err, [&] {
    if (applier == nullptr) throw_error(ErrorCode::invalid_argument, ErrorDetail::no_applier);
    step(applier->impl);
  });
}

}  // namespace
}  // namespace quorvanta

using quorvanta::ErrorCode;
using quorvanta::ErrorDetail;

extern "C" {

// Takes the size of the struct as the caller's header declares it, which may be smaller or larger
// than this library's. A size that can't even hold the size field leaves the struct untouched.
void qv_options_init_size(qv_options* o, size_t size) {
  if (o == nullptr || size < sizeof o->size) return;
  qv_options defaults;
  quorvanta::options_defaults(defaults);
  // Options of a newer header than this library's are zero: their defaults.
  std::memset(o, 0, size);
  std::memcpy(o, &defaults, std::min(size, sizeof defaults));
  // Written last, because the copy above put this library's own size there. options_or_defaults
  // later relies on this value to know how much the caller really has.
  o->size = size;
}

const char* qv_version(void) { return QUORVANTA_VERSION; }

// The number is compiled into the library, so a caller can compare it with the QV_VERSION_NUMBER
// of the header it was built with.
unsigned qv_version_number(void) { return QV_VERSION_NUMBER; }

// The text is a static string, which the caller must not free.
const char* qv_strerror(int code) { return quorvanta::error_code_text(code); }

int qv_create_file(const char* old_path, const char* new_path, const char* patch_path, const qv_options* o,
                   qv_error* err) {
  return quorvanta::run_guarded(err, [&] {
    // Options are checked before the paths, so bad options are reported even when a path is
    // missing too. The order in which the paths are checked is not fixed, as C++ leaves the
    // evaluation order of arguments open.
    qv_options options = quorvanta::options_or_defaults(o);
    quorvanta::library_create_file(quorvanta::path_argument(old_path, ErrorDetail::no_old_path),
                                   quorvanta::path_argument(new_path, ErrorDetail::no_new_path),
                                   quorvanta::path_argument(patch_path, ErrorDetail::no_patch_path), options);
  });
}

int qv_apply_file(const char* old_path, const char* patch_path, const char* new_path, const qv_options* o,
                  qv_error* err) {
  return quorvanta::run_guarded(err, [&] {
    qv_options options = quorvanta::options_or_defaults(o);
    // Returning the `up_to_date` line, rather than nothing, is what lets run_guarded answer
    // QV_ALREADY_UP_TO_DATE.
    return quorvanta::library_apply_file(quorvanta::path_argument(old_path, ErrorDetail::no_old_path),
                                         quorvanta::path_argument(patch_path, ErrorDetail::no_patch_path),
                                         quorvanta::path_argument(new_path, ErrorDetail::no_new_path), options)
        .up_to_date;
  });
}

int qv_apply_buffer(const void* old_data, size_t old_size, const void* patch, size_t patch_size, void** new_data,
                    size_t* new_size, const qv_options* o, qv_error* err) {
  // Cleared before anything can fail, so after an error the caller finds NULL and 0 instead of old
  // values, and passing the pointer to qv_free does no harm.
  if (new_data != nullptr) *new_data = nullptr;
  if (new_size != nullptr) *new_size = 0;
  return quorvanta::run_guarded(err, [&] {
    if (new_data == nullptr || new_size == nullptr) {
      quorvanta::throw_error(ErrorCode::invalid_argument, ErrorDetail::no_result_place);
    }
    // NULL is accepted for an empty buffer; it is refused only together with a size other than 0.
    if ((old_data == nullptr && old_size != 0) || (patch == nullptr && patch_size != 0)) {
      quorvanta::throw_error(ErrorCode::invalid_argument, ErrorDetail::null_buffer);
    }
    qv_options options = quorvanta::options_or_defaults(o);
    // The result is held by `applied` until release() hands it to the caller, who then owes it a
    // qv_free. Size and pointer are stored before the job returns, so they are also set when the
    // answer is QV_ALREADY_UP_TO_DATE.
    quorvanta::LibraryApplied applied = quorvanta::library_apply_buffer(old_data, old_size, patch, patch_size, options);
    *new_size = applied.block.size;
    *new_data = applied.block.data.release();
    // A member of a local is not moved by a plain return, so the move is spelled out to spare a
    // copy.
    return std::move(applied.up_to_date);
  });
}

// Uses std::free, so the blocks handed out by qv_apply_buffer must come from malloc or its
// relatives. NULL is ignored.
void qv_free(void* p) { std::free(p); }

int qv_applier_new(const qv_options* o, qv_applier** applier, qv_error* err) {
  // If the options are refused or the constructor throws, this NULL is what the caller keeps, and
  // there is nothing to free.
  if (applier != nullptr) *applier = nullptr;
  return quorvanta::run_guarded(err, [&] {
    if (applier == nullptr) quorvanta::throw_error(ErrorCode::invalid_argument, ErrorDetail::no_applier);
    *applier = new qv_applier(quorvanta::options_or_defaults(o));
  });
}

int qv_applier_old_file(qv_applier* applier, const char* path, qv_error* err) {
  // The path goes on as it came; on_applier checks just the applier. The same holds for the
  // arguments of the other applier steps.
  return quorvanta::on_applier(applier, err, [&](quorvanta::LibraryApplier& impl) { impl.old_file(path); });
}

int qv_applier_old_buffer(qv_applier* applier, const void* data, size_t size, qv_error* err) {
  return quorvanta::on_applier(applier, err, [&](quorvanta::LibraryApplier& impl) { impl.old_buffer(data, size); });
}

int qv_applier_old_reader(qv_applier* applier, unsigned long long size, qv_read_fn read, void* user, qv_error* err) {
  return quorvanta::on_applier(applier, err,
                               [&](quorvanta::LibraryApplier& impl) { impl.old_reader(size, read, user); });
}

int qv_applier_new_file(qv_applier* applier, const char* path, qv_error* err) {
  return quorvanta::on_applier(applier, err, [&](quorvanta::LibraryApplier& impl) { impl.new_file(path); });
}

int qv_applier_new_writer(qv_applier* applier, qv_write_fn write, void* user, qv_error* err) {
  return quorvanta::on_applier(applier, err, [&](quorvanta::LibraryApplier& impl) { impl.new_writer(write, user); });
}

int qv_applier_feed(qv_applier* applier, const void* data, size_t length, qv_error* err) {
  return quorvanta::on_applier(applier, err, [&](quorvanta::LibraryApplier& impl) { impl.feed(data, length); });
}

int qv_applier_finish(qv_applier* applier, qv_error* err) {
  return quorvanta::on_applier(applier, err, [&](quorvanta::LibraryApplier& impl) { impl.finish(); });
}

// Needed after a failed step as well as after qv_applier_finish. The object came from new and has
// a destructor to run, so qv_free can't stand in for this; NULL is ignored.
void qv_applier_free(qv_applier* applier) { delete applier; }

int qv_create_tree(const char* old_dir, const char* new_dir, const char* bundle_path, const qv_options* o,
                   qv_error* err) {
  return quorvanta::run_guarded(err, [&] {
    qv_options options = quorvanta::options_or_defaults(o);
    quorvanta::library_create_tree(quorvanta::path_argument(old_dir, ErrorDetail::no_old_tree),
                                   quorvanta::path_argument(new_dir, ErrorDetail::no_new_tree),
                                   quorvanta::path_argument(bundle_path, ErrorDetail::no_bundle_path), options);
  });
}

int qv_apply_tree(const char* dir, const char* bundle_path, const char* to_dir, const qv_options* o, qv_error* err) {
  return quorvanta::run_guarded(err, [&] {
    qv_options options = quorvanta::options_or_defaults(o);
    // `dir` and the bundle are required, while a `to_dir` of NULL or "" arrives as an empty
    // string.
    quorvanta::library_apply_tree(quorvanta::path_argument(dir, ErrorDetail::no_old_tree),
                                  quorvanta::path_argument(bundle_path, ErrorDetail::no_bundle_path),
                                  quorvanta::optional_path(to_dir), options);
  });
}

int qv_verify_tree(const char* dir, const char* bundle_path, const qv_options* o, qv_error* err) {
  return quorvanta::run_guarded(err, [&] {
    qv_options options = quorvanta::options_or_defaults(o);
    quorvanta::library_verify_tree(quorvanta::path_argument(dir, ErrorDetail::no_old_tree),
                                   quorvanta::path_argument(bundle_path, ErrorDetail::no_bundle_path), options);
  });
}

int qv_recover_tree(const char* dir, const char* bundle_path, const char* to_dir, const qv_options* o, qv_error* err) {
  return quorvanta::run_guarded(err, [&] {
    qv_options options = quorvanta::options_or_defaults(o);
    // Separate statements fix the order of the checks here: options, then the tree, then the
    // bundle.
    const std::string tree = quorvanta::path_argument(dir, ErrorDetail::no_old_tree);
    // Rolling back needs no bundle.
    const std::string bundle = options.rollback != 0
                                   ? quorvanta::optional_path(bundle_path)
                                   : quorvanta::path_argument(bundle_path, ErrorDetail::no_bundle_path);
    quorvanta::library_recover_tree(tree, bundle, quorvanta::optional_path(to_dir), options);
  });
}

}  // extern "C"
