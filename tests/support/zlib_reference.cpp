/*
 * Runs zlib over whole buffers in memory, each function with a stream it sets up and ends itself;
 * an unexpected zlib status fails the test but doesn't leave the function early.
 */
#include "support/zlib_reference.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace quorvanta::testing {

Bytes zlib_gzip(const Bytes& content) {
  z_stream stream{};
  // 15 is the largest window, and the added 16 asks for a gzip wrapper instead of a zlib one.
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&stream, static_cast<uLong>(content.size())));
  stream.next_in = const_cast<Bytef*>(content.data());
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // One call is enough because deflateBound sized the output for the worst case.
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

Bytes zlib_gunzip(const Bytes& gzip) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  Bytes content;
  stream.next_in = const_cast<Bytef*>(gzip.data());
  stream.avail_in = static_cast<uInt>(gzip.size());
  int status = Z_OK;
  // Input cut short ends the loop too: inflate returns Z_BUF_ERROR once it can't go on.
  while (status == Z_OK) {
    const std::size_t at = content.size();
    content.resize(at + (1 << 20));
    stream.next_out = content.data() + at;
    stream.avail_out = 1 << 20;
    status = inflate(&stream, Z_NO_FLUSH);
    content.resize(content.size() - stream.avail_out);
    // The next member of a file of several starts where this one ended.
    if (status == Z_STREAM_END && stream.avail_in > 0) status = inflateReset(&stream);
  }
  EXPECT_EQ(status, Z_STREAM_END);
  inflateEnd(&stream);
  return content;
}

}  // namespace quorvanta::testing
