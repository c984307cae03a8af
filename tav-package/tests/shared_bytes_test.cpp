// SharedBytes: equal bytes compare equal whatever holds them, copies stay
// independent, and a shared buffer is never written and lives as long as a
// view of it.
#include "tav_package/shared_bytes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tav_package {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A buffer of `size` bytes counting up from 1, shared through `owner`.
struct Buffer {
  explicit Buffer(std::size_t size) : bytes(std::make_shared<Bytes>(size)) {
    for (std::size_t i = 0; i < size; ++i) (*bytes)[i] = static_cast<std::uint8_t>(i + 1);
  }
  SharedBytes view(std::size_t offset, std::size_t size) const {
    return SharedBytes::share(bytes, std::span<const std::uint8_t>(*bytes).subspan(offset, size));
  }
  std::shared_ptr<Bytes> bytes;
};

TEST(SharedBytes, EqualBytesCompareEqualWhateverHoldsThem) {
  const Buffer buffer(8);
  const SharedBytes shared = buffer.view(2, 3);
  EXPECT_TRUE(shared.shares_buffer());
  EXPECT_EQ(shared, (SharedBytes{3, 4, 5}));
  EXPECT_EQ(shared, (Bytes{3, 4, 5}));
  EXPECT_NE(shared, (Bytes{3, 4}));
  EXPECT_NE(shared, (Bytes{3, 4, 6}));
  EXPECT_EQ(buffer.view(0, 0), SharedBytes{});
  EXPECT_FALSE(buffer.view(0, 0).shares_buffer()) << "an empty view keeps nothing alive";
  EXPECT_EQ(shared[1], 4);
  EXPECT_EQ(Bytes(shared.begin(), shared.end()), (Bytes{3, 4, 5}));
}

TEST(SharedBytes, CopiesShareTheBufferAndKeepItAlive) {
  SharedBytes copy;
  const std::uint8_t* where = nullptr;
  {
    const Buffer buffer(16);
    const SharedBytes shared = buffer.view(4, 8);
    copy = shared;
    where = shared.data();
  }
  // The buffer's last other owner is gone; the copy still reads it in place.
  EXPECT_EQ(copy.data(), where);
  EXPECT_EQ(copy, (Bytes{5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(SharedBytes, ChangingAViewCopiesItAndLeavesTheBufferAlone) {
  struct Case {
    const char* name;
    void (*change)(SharedBytes&);
    Bytes expected;
  };
  const Case cases[] = {
      {"element", [](SharedBytes& b) { b.edit()[0] = 0xff; }, {0xff, 3, 4}},
      {"grow with zeros", [](SharedBytes& b) { b.edit().resize(5); }, {2, 3, 4, 0, 0}},
      {"shrink", [](SharedBytes& b) { b.edit().resize(1); }, {2}},
      {"append",
       [](SharedBytes& b) {
         const Bytes tail{9, 8};
         b.insert(b.end(), tail.begin(), tail.end());
       },
       {2, 3, 4, 9, 8}},
      {"insert in front",
       [](SharedBytes& b) {
         const Bytes head{7};
         b.insert(b.begin(), head.begin(), head.end());
       },
       {7, 2, 3, 4}},
      {"clear", [](SharedBytes& b) { b.edit().clear(); }, {}},
      {"edit", [](SharedBytes& b) { b.edit().push_back(1); }, {2, 3, 4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Buffer buffer(6);
    const Bytes before = *buffer.bytes;
    const SharedBytes original = buffer.view(1, 3);
    SharedBytes changed = original;
    c.change(changed);
    EXPECT_EQ(changed, c.expected);
    EXPECT_FALSE(changed.shares_buffer());
    EXPECT_EQ(original, (Bytes{2, 3, 4}));
    EXPECT_TRUE(original.shares_buffer());
    EXPECT_EQ(*buffer.bytes, before);
  }
}

TEST(SharedBytes, OwnedCopiesAreIndependent) {
  SharedBytes a = Bytes{1, 2, 3};
  SharedBytes b = a;
  b.edit()[2] = 9;
  EXPECT_EQ(a, (Bytes{1, 2, 3}));
  EXPECT_EQ(b, (Bytes{1, 2, 9}));
  EXPECT_FALSE(a.shares_buffer());
}

TEST(SharedBytes, ReadingANonConstStringNeitherCopiesNorReleasesTheBuffer) {
  const Buffer buffer(8);
  SharedBytes shared = buffer.view(2, 4);
  const std::uint8_t* where = shared.data();
  const long owners = buffer.bytes.use_count();
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < shared.size(); ++i) sum += shared[i];
  for (std::uint8_t byte : shared) sum += byte;
  EXPECT_EQ(sum, 2u * (3 + 4 + 5 + 6));
  EXPECT_TRUE(shared.shares_buffer());
  EXPECT_EQ(shared.data(), where);
  EXPECT_EQ(buffer.bytes.use_count(), owners);
}

TEST(SharedBytes, SharingWithoutAnOwnerCopiesTheBytes) {
  Bytes source{1, 2, 3};
  const SharedBytes bytes = SharedBytes::share(nullptr, source);
  source.assign({9, 9, 9});
  EXPECT_FALSE(bytes.shares_buffer());
  EXPECT_NE(bytes.data(), source.data());
  EXPECT_EQ(bytes, (Bytes{1, 2, 3}));
}

// Inserting a string's own bytes: for a view whose buffer only the view
// keeps alive, taking a copy of its own releases the buffer the range
// points into; for owned bytes with room to grow, the range moves while
// it is read.
TEST(SharedBytes, InsertingItsOwnBytesReadsThemAsTheyWere) {
  struct Case {
    const char* name;
    SharedBytes (*make)();
  };
  const Case cases[] = {
      {"sole view of its buffer", [] { return Buffer(6).view(1, 4); }},
      {"owned with spare capacity",
       [] {
         Bytes owned{2, 3, 4, 5};
         owned.reserve(64);
         return SharedBytes(std::move(owned));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedBytes front = c.make();
    front.insert(front.begin(), front.begin() + 1, front.end());
    EXPECT_EQ(front, (Bytes{3, 4, 5, 2, 3, 4, 5}));
    SharedBytes back = c.make();
    back.insert(back.end(), back.begin(), back.end());
    EXPECT_EQ(back, (Bytes{2, 3, 4, 5, 2, 3, 4, 5}));
  }
}

}  // namespace
}  // namespace tav_package
