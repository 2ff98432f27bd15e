// The readers of what a tree update takes from outside, on arbitrary bytes.
// The first byte chooses the reader, the rest is its input:
//
//   0  a whole bundle, as it would arrive (zstd frame, tar, manifest, data)
//   1  the tar inside a bundle: compressed here first, so that the tar and
//      manifest readers are reached without the fuzzer having to find a
//      valid zstd frame
//   2  a manifest's JSON
//   3  a plan file
//   4  a journal
//   5  a part made by a plan's job (its header, and the size of its data)
//
// Each must either accept its input or refuse it with an Error; nothing
// else may escape, and no input may make a reader take more than its
// limits allow.
#include <zstd.h>

#include <new>
#include <string>
#include <string_view>

#include "common/error.h"
#include "fuzz_support.h"
#include "tree/tree_apply.h"
#include "tree/tree_bundle.h"
#include "tree/tree_journal.h"
#include "tree/tree_manifest.h"
#include "tree/tree_plan.h"

namespace {

std::string compressed(std::string_view plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 1);
  if (ZSTD_isError(size)) quorvanta::fuzz::finding("zstd could not compress the input");
  out.resize(size);
  return out;
}

void read_bundle(std::string_view bytes) {
  quorvanta::tree::MemoryBundleInput input(bytes);
  const quorvanta::tree::BundleInfo info = quorvanta::tree::tree_bundle_info(input, "fuzz");
  // A bundle that was accepted must say the same when its manifest is
  // written out and read again.
  const std::string again = quorvanta::tree::manifest_format(info.manifest);
  if (quorvanta::tree::manifest_format(quorvanta::tree::manifest_parse(again, "again")) != again) {
    quorvanta::fuzz::finding("an accepted manifest does not read back as itself");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 6) {
      case 0: read_bundle(rest); break;
      case 1: read_bundle(compressed(rest)); break;
      case 2: quorvanta::tree::manifest_parse(rest, "fuzz"); break;
      case 3: quorvanta::tree::plan_parse(rest, "fuzz"); break;
      case 4: quorvanta::tree::journal_parse(rest, "fuzz"); break;
      case 5: quorvanta::tree::part_parse(rest, "fuzz"); break;
    }
  } catch (const quorvanta::Error&) {
  } catch (const std::bad_alloc&) {
    quorvanta::fuzz::finding("a reader ran out of memory");
  }
  return 0;
}
