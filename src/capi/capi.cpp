// The C functions of libquorvanta (include/quorvanta.h): the boundary where
// the engines' exceptions become a qv_error. Nothing thrown crosses it.
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "capi/error_report.h"
#include "capi/library_jobs.h"
#include "common/error.h"
#include "quorvanta.h"

namespace quorvanta {
namespace {

// The header's codes are the engines' numbers.
static_assert(QV_OK == static_cast<int>(ErrorCode::none));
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

qv_options options_or_defaults(const qv_options* o) {
  qv_options options;
  if (o != nullptr) {
    options = *o;
  } else {
    qv_options_init(&options);
  }
  if (options.threads < 0) throw_error(ErrorCode::invalid_argument, ErrorDetail::negative_threads);
  return options;
}

std::string path_argument(const char* path, ErrorDetail missing) {
  if (path == nullptr || *path == '\0') throw_error(ErrorCode::invalid_argument, missing);
  return path;
}

// Runs `job`, and reports how it ended in `err`.
template <typename Job>
int run_guarded(qv_error* err, Job&& job) noexcept {
  try {
    job();
    error_report_success(err);
    return 0;
  } catch (const Error& error) {
    return error_report(err, error);
  } catch (const std::bad_alloc&) {
    return error_report(err, ErrorCode::out_of_memory, "out of memory");
  } catch (const std::exception& error) {
    return error_report(err, ErrorCode::internal, error.what());
  } catch (...) {
    return error_report(err, ErrorCode::internal, "an unknown fault of libquorvanta");
  }
}

}  // namespace
}  // namespace quorvanta

using quorvanta::ErrorCode;

extern "C" {

void qv_options_init(qv_options* o) {
  if (o == nullptr) return;
  o->checksum = 1;
  o->verify = 1;
  o->threads = 0;
  o->gzip = 0;
  o->progress = nullptr;
  o->user = nullptr;
}

const char* qv_version(void) { return QUORVANTA_VERSION; }

int qv_create_file(const char* old_path, const char* new_path, const char* patch_path, const qv_options* o,
                   qv_error* err) {
  return quorvanta::run_guarded(err, [&] {
    qv_options options = quorvanta::options_or_defaults(o);
    quorvanta::library_create_file(quorvanta::path_argument(old_path, quorvanta::ErrorDetail::no_old_path),
                                   quorvanta::path_argument(new_path, quorvanta::ErrorDetail::no_new_path),
                                   quorvanta::path_argument(patch_path, quorvanta::ErrorDetail::no_patch_path),
                                   options);
  });
}

int qv_apply_file(const char* old_path, const char* patch_path, const char* new_path, const qv_options* o,
                  qv_error* err) {
  return quorvanta::run_guarded(err, [&] {
    qv_options options = quorvanta::options_or_defaults(o);
    quorvanta::library_apply_file(quorvanta::path_argument(old_path, quorvanta::ErrorDetail::no_old_path),
                                  quorvanta::path_argument(patch_path, quorvanta::ErrorDetail::no_patch_path),
                                  quorvanta::path_argument(new_path, quorvanta::ErrorDetail::no_new_path), options);
  });
}

int qv_apply_buffer(const void* old_data, size_t old_size, const void* patch, size_t patch_size, void** new_data,
                    size_t* new_size, const qv_options* o, qv_error* err) {
  if (new_data != nullptr) *new_data = nullptr;
  if (new_size != nullptr) *new_size = 0;
  return quorvanta::run_guarded(err, [&] {
    if (new_data == nullptr || new_size == nullptr) {
      quorvanta::throw_error(ErrorCode::invalid_argument, quorvanta::ErrorDetail::no_result_place);
    }
    if ((old_data == nullptr && old_size != 0) || (patch == nullptr && patch_size != 0)) {
      quorvanta::throw_error(ErrorCode::invalid_argument, quorvanta::ErrorDetail::null_buffer);
    }
    qv_options options = quorvanta::options_or_defaults(o);
    quorvanta::MemoryBlock block = quorvanta::library_apply_buffer(old_data, old_size, patch, patch_size, options);
    *new_size = block.size;
    *new_data = block.data.release();
  });
}

void qv_free(void* p) { std::free(p); }

}  // extern "C"
