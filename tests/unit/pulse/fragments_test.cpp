// Whole fragments out of blocks cut at any point: every byte once, in order, nothing short handed on.
#include "platform/linux/pulse/fragments.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace quorix::pulse {
namespace {

// A fragment size and the sizes of the blocks fed to the splitter, in the order they are fed.
struct Case {
  const char* name;
  std::size_t fragment;
  std::vector<std::size_t> blocks;  // sizes of the blocks the server delivers, in order
};

class Splitting : public ::testing::TestWithParam<Case> {};

TEST_P(Splitting, HandsOnWholeFragmentsInOrderAndKeepsTheRemainder) {
  const Case& c = GetParam();
  const std::size_t total = std::accumulate(c.blocks.begin(), c.blocks.end(), std::size_t{0});
  std::vector<std::uint8_t> recorded(total);
  // i * 7 + 3, cut to a byte, gives neighbouring bytes different values, so a lost, doubled or
  // swapped byte shows in the comparison.
  for (std::size_t i = 0; i < total; ++i) recorded[i] = static_cast<std::uint8_t>(i * 7 + 3);

  FragmentSplitter splitter;
  splitter.reset(c.fragment);
  std::vector<std::uint8_t> out;
  std::vector<std::size_t> sizes;
  std::size_t at = 0;
  for (std::size_t block : c.blocks) {
    // The callback gets each whole fragment; bytes short of a fragment stay inside the splitter
    // until later blocks complete it.
    splitter.feed(recorded.data() + at, block, [&](std::span<const std::uint8_t> whole) {
      sizes.push_back(whole.size());
      out.insert(out.end(), whole.begin(), whole.end());
    });
    at += block;
  }
  // Only whole fragments are expected. remainder_waits feeds 2 + 5 = 7 bytes with fragment 4: one
  // fragment of 4 comes out, and 3 bytes are never handed on.
  const std::size_t whole = total / c.fragment;
  EXPECT_EQ(sizes, std::vector<std::size_t>(whole, c.fragment));
  // Compares over out's length only, so out must be the leading bytes of recorded, in order.
  EXPECT_TRUE(std::equal(out.begin(), out.end(), recorded.begin())) << "bytes lost, doubled or out of order";
}

INSTANTIATE_TEST_SUITE_P(Blocks, Splitting,
                         ::testing::Values(Case{"exact", 4, {4, 4, 4}}, Case{"small_pieces", 4, {1, 1, 1, 1, 1, 3}},
                                           Case{"across_blocks", 4, {3, 3, 3, 3}},
                                           Case{"several_in_one", 4, {11, 1, 6}}, Case{"remainder_waits", 4, {2, 5}},
                                           Case{"empty_block", 4, {0, 4, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Splitting, AResetDropsTheRemainderOfTheLastStream) {
  FragmentSplitter splitter;
  splitter.reset(4);
  const std::uint8_t first[3] = {1, 2, 3};
  const std::uint8_t second[4] = {9, 8, 7, 6};
  std::vector<std::vector<std::uint8_t>> got;
  const auto keep = [&](std::span<const std::uint8_t> w) { got.emplace_back(w.begin(), w.end()); };
  splitter.feed(first, 3, keep);
  // The reset drops the three buffered bytes, so the four that follow form a fragment alone
  // instead of joining 1, 2, 3.
  splitter.reset(4);
  splitter.feed(second, 4, keep);
  EXPECT_EQ(got, (std::vector<std::vector<std::uint8_t>>{{9, 8, 7, 6}}));
}

}  // namespace
}  // namespace quorix::pulse
