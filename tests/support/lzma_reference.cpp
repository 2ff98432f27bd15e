#include "support/lzma_reference.h"

#include <gtest/gtest.h>
#include <lzma.h>

namespace quorvanta::testing {

Bytes lzma_xz(const Bytes& content) {
  Bytes out(lzma_stream_buffer_bound(content.size()));
  std::size_t out_at = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(LZMA_PRESET_DEFAULT, LZMA_CHECK_CRC64, nullptr, content.data(), content.size(),
                                    out.data(), &out_at, out.size()),
            LZMA_OK);
  out.resize(out_at);
  return out;
}

Bytes lzma_unxz(const Bytes& xz) {
  Bytes content(64 * 1024);
  std::size_t in_at = 0;
  std::size_t out_at = 0;
  for (;;) {
    std::uint64_t memory_limit = UINT64_MAX;
    in_at = 0;
    out_at = 0;
    const lzma_ret status = lzma_stream_buffer_decode(&memory_limit, 0, nullptr, xz.data(), &in_at, xz.size(),
                                                      content.data(), &out_at, content.size());
    // The content may not have fitted (a stream cut short says the same):
    // again with room for twice as much, up to a bound.
    if (status == LZMA_BUF_ERROR && content.size() < (std::size_t{1} << 30)) {
      content.resize(content.size() * 2);
      continue;
    }
    EXPECT_EQ(status, LZMA_OK);
    break;
  }
  EXPECT_EQ(in_at, xz.size()) << "bytes after the xz stream";
  content.resize(out_at);
  return content;
}

}  // namespace quorvanta::testing
