// InlineVector: the same contents as std::vector at every size, in place and
// on the heap; what it removes or gives away it no longer keeps alive.
#include "tav_package/inline_vector.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tav_package {
namespace {

using Strings = InlineVector<std::string, 2>;

// Long enough that a string holds its characters on the heap, so a copy
// that went wrong shows under the sanitizers.
std::string item(int i) { return "element number " + std::to_string(i) + " of the list"; }

// Each pass compares before pushing, so sizes 0 to 5 are checked; with two elements held in place,
// the third push moves the list to the heap.
TEST(InlineVector, HoldsWhatAVectorHoldsAtEverySize) {
  Strings list;
  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), expected);
    EXPECT_EQ(list.size(), expected.size());
    EXPECT_EQ(list.empty(), expected.empty());
    // Building a span from the list takes its data() and size(), so the elements must be
    // contiguous in both storage modes.
    const std::span<const std::string> contiguous(list);
    EXPECT_EQ(contiguous.data(), list.data());
    if (!expected.empty()) {
      EXPECT_EQ(list.front(), expected.front());
      EXPECT_EQ(list.back(), expected.back());
    }
    list.push_back(item(i));
    expected.push_back(item(i));
  }
  // Popping back down from six passes through the heap sizes and then the in-place ones again.
  for (std::size_t i = 0; i < 6; ++i) {
    list.pop_back();
    expected.pop_back();
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), expected);
  }
}

TEST(InlineVector, CopiesAreIndependentAndEqualityIsByContents) {
  // Counts 0 to 2 fit in place and 3 and 5 are on the heap; the copy's extra push moves a count of
  // 2 across that line.
  for (int count : {0, 1, 2, 3, 5}) {
    SCOPED_TRACE(count);
    Strings original;
    for (int i = 0; i < count; ++i) original.push_back(item(i));
    Strings copy = original;
    EXPECT_EQ(copy, original);
    copy.push_back(item(99));
    EXPECT_NE(copy, original);
    EXPECT_EQ(original.size(), static_cast<std::size_t>(count));
    copy.pop_back();
    EXPECT_EQ(copy, original) << "equal contents, whether in place or on the heap";

    // Starting with one element makes assignment replace existing contents rather than fill an
    // empty list.
    Strings assigned{item(7)};
    assigned = original;
    EXPECT_EQ(assigned, original);

    Strings moved = std::move(copy);
    EXPECT_EQ(moved, original);
    EXPECT_TRUE(copy.empty()) << "a moved-from list is empty";  // NOLINT(bugprone-use-after-move)
    copy.push_back(item(1));
    EXPECT_EQ(copy.size(), 1u) << "and usable again";
  }
}

TEST(InlineVector, RemovedElementsAreReleasedAtOnce) {
  using Kept = InlineVector<std::shared_ptr<int>, 2>;
  const auto held = std::make_shared<int>(1);
  // held itself accounts for one use, so a use count of 1 means no list keeps a copy.
  const auto only_ours = [&] { return held.use_count() == 1; };
  for (int count : {1, 2, 3}) {
    SCOPED_TRACE(count);
    Kept list;
    for (int i = 0; i < count; ++i) list.push_back(held);
    list.pop_back();
    // After pop_back the list keeps count - 1 copies, which with held itself makes count.
    EXPECT_EQ(held.use_count(), count) << "pop_back releases the element";
    list.clear();
    EXPECT_TRUE(only_ours()) << "clear releases every element";
    EXPECT_TRUE(list.empty());

    for (int i = 0; i < count; ++i) list.push_back(held);
    Kept moved = std::move(list);
    // moved keeps count copies plus held; anything higher would mean the moved-from list still
    // held some.
    EXPECT_EQ(held.use_count(), count + 1) << "the moved-from list keeps nothing";
    moved = Kept{};
    EXPECT_TRUE(only_ours());
  }
}

TEST(InlineVector, AnElementOfTheListCanBeAppendedToIt) {
  for (int count : {1, 2, 3}) {
    SCOPED_TRACE(count);
    Strings list;
    for (int i = 0; i < count; ++i) list.push_back(item(i));
    // The argument is a reference into the list's own storage, so it must be copied before that
    // storage is moved or freed.
    list.push_back(list.front());  // at two, this moves the list to the heap
    // For a count of 1 this second append is the one that leaves the in-place storage.
    list.emplace_back(list.back());
    ASSERT_EQ(list.size(), static_cast<std::size_t>(count + 2));
    // Index count is the first appended copy of item(0); back() is the copy of that copy.
    EXPECT_EQ(list[static_cast<std::size_t>(count)], item(0));
    EXPECT_EQ(list.back(), item(0));
  }
}

TEST(InlineVector, ReserveMovesToTheHeapOnlyPastTheInlineSize) {
  Strings list{item(0)};
  const std::string* in_place = list.data();
  // Reserving no more than the inline size keeps the in-place storage; reserving 8 moves to the
  // heap.
  list.reserve(2);
  EXPECT_EQ(list.data(), in_place);
  list.reserve(8);
  EXPECT_NE(list.data(), in_place);
  const std::string* on_heap = list.data();
  for (int i = 1; i < 8; ++i) list.push_back(item(i));
  // After reserving 8, pushes up to eight elements reuse that buffer without moving it again.
  EXPECT_EQ(list.data(), on_heap) << "the reserved room is used";
  EXPECT_EQ(list[0], item(0));
  EXPECT_EQ(list[7], item(7));
}

}  // namespace
}  // namespace tav_package
