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
      {"element", [](SharedBytes& b) { b[0] = 0xff; }, {0xff, 3, 4}},
      {"grow with zeros", [](SharedBytes& b) { b.resize(5); }, {2, 3, 4, 0, 0}},
      {"shrink", [](SharedBytes& b) { b.resize(1); }, {2}},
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
      {"clear", [](SharedBytes& b) { b.clear(); }, {}},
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
  b[2] = 9;
  EXPECT_EQ(a, (Bytes{1, 2, 3}));
  EXPECT_EQ(b, (Bytes{1, 2, 9}));
  EXPECT_FALSE(a.shares_buffer());
}

}  // namespace
}  // namespace tav_package
