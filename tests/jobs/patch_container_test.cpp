// How a patch is stored: the one table of containers.
#include "jobs/patch_container.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"
#include "support/edited_pair.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::Bytes;

std::string stored_in(PatchContainer container, const Bytes& plain) {
  MemorySink stored("p");
  std::unique_ptr<ByteSink> sink = container_sink(container, stored);
  sink->append(plain.data(), plain.size());
  sink->commit();
  EXPECT_TRUE(stored.committed());
  return stored.take();
}

// What a container stores, reading it gives back, under the stored file's
// name; the one detected is the one written, and a plain patch (which
// begins with a flags byte or "Quorvanta") is never taken for another.
TEST(PatchContainer, WhatIsStoredReadsBackAndIsRecognised) {
  const Bytes record_first = testing::noise(70000, 3);
  const Bytes trailer_only = testing::to_bytes("Quorvanta|a|b|0|16   ");
  for (PatchContainer container : {PatchContainer::plain, PatchContainer::gzip}) {
    for (const Bytes* plain : {&record_first, &trailer_only}) {
      SCOPED_TRACE(container_name(container));
      const std::string stored = stored_in(container, *plain);
      EXPECT_EQ(stored == std::string(plain->begin(), plain->end()), container == PatchContainer::plain);
      auto source = std::make_unique<MemorySource>(stored.data(), stored.size(), "p");
      EXPECT_EQ(container_detect(*source), container);
      std::unique_ptr<ByteSource> read = container_unpack(std::move(source), container);
      ASSERT_EQ(read->size(), plain->size());
      EXPECT_EQ(Bytes(read->bytes(), read->bytes() + read->size()), *plain);
      EXPECT_EQ(read->name(), "p");
    }
  }
}

// Content that reaches the limit, and a container cut short, are refused
// naming the file and the container.
TEST(PatchContainer, RefusalsNameTheFileAndTheContainer) {
  const std::string stored = stored_in(PatchContainer::gzip, testing::noise(5000, 4));
  struct Case {
    std::string bytes;
    std::uint64_t limit;
    ErrorDetail detail;
  };
  const Case cases[] = {
      {stored, 5000, ErrorDetail::compressed_too_large},
      {stored.substr(0, stored.size() - 9), kMaxFileSize, ErrorDetail::compressed_ends_early},
  };
  for (const Case& c : cases) {
    try {
      container_unpack(std::make_unique<MemorySource>(c.bytes.data(), c.bytes.size(), "p.gz"), PatchContainer::gzip,
                       c.limit);
      ADD_FAILURE() << "not refused";
    } catch (const Error& error) {
      EXPECT_EQ(error.detail(), c.detail);
      EXPECT_EQ(error.subject(), "p.gz");
      EXPECT_EQ(error.related(), "gzip");
    }
  }
  EXPECT_EQ(
      container_unpack(std::make_unique<MemorySource>(stored.data(), stored.size(), "p.gz"), PatchContainer::gzip, 5001)
          ->size(),
      5000u);
}

}  // namespace
}  // namespace quorvanta
