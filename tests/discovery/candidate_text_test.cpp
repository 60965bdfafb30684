/*
 * Checks that a candidate's replacement behaves as its content, whether it owns its bytes, is a
 * slice of a shared text, or is a shared text with a middle range cut out. The first test compares
 * each form with a plain string through reading, size, hash, order and prefix. The second pushes
 * such texts into a heap, where equal content has to give one key whatever the form.
 */
#include "discovery/candidate_text.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "discovery/candidate_heap.hpp"
#include "discovery/discovered_candidate.hpp"

namespace zorbek::discovery {
namespace {

std::shared_ptr<const std::string> shared(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// A cut text with the hash its emitter would compute from the two pieces.
CandidateText cut_of(const std::shared_ptr<const std::string>& base, std::size_t from, std::size_t to) {
  const std::string_view all = *base;
  const std::string_view tail = all.substr(to);
  // Multiplying the head's hash by the shift for the tail's length makes room for the tail, so the
  // sum equals the hash of the joined text. Unsigned wraparound is harmless here, as both ways of
  // computing wrap alike.
  const std::uint64_t hash =
      text_hash_extend(0, all.substr(0, from)) * text_hash_shift(tail.size()) + text_hash_extend(0, tail);
  return CandidateText::cut(base, from, to, hash);
}

TEST(CandidateText, EveryFormReadsAndComparesAsItsContent) {
  const auto base = shared("[(a),(bb),(c),]");
  struct Case {
    const char* name;
    CandidateText text;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"owned", CandidateText(std::string("[(a),(c),]")), "[(a),(c),]"},
      {"a slice", CandidateText::slice(base, 1, 5), "(a),"},
      {"an empty slice", CandidateText::slice(base, 3, 3), ""},
      {"the middle cut out", cut_of(base, 5, 10), "[(a),(c),]"},
      {"the first element cut out", cut_of(base, 1, 5), "[(bb),(c),]"},
      {"everything but the brackets cut out", cut_of(base, 1, 14), "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text.str(), c.content);
    EXPECT_EQ(c.text.size(), c.content.size());
    EXPECT_TRUE(c.text == c.content);
    EXPECT_EQ(c.text.content_hash(), CandidateText(c.content).content_hash());
    EXPECT_EQ(c.text <=> CandidateText(c.content), std::strong_ordering::equal);
    // Half the length plus one makes the prefix cross the join: for "[(a),(c),]" it is 6 bytes,
    // and the cut sits at 5.
    EXPECT_TRUE(c.text.starts_with(c.content.substr(0, c.content.size() / 2 + 1)) || c.content.empty());
    EXPECT_EQ(c.text + "!", c.content + "!");
  }
  // Unequal texts order by their bytes, across the two forms.
  EXPECT_LT(cut_of(base, 1, 5), CandidateText("[(c)"));
  EXPECT_GT(cut_of(base, 5, 10), CandidateText("[(a),(bb)"));
  EXPECT_FALSE(cut_of(base, 5, 10) == cut_of(base, 10, 14));
  EXPECT_FALSE(cut_of(base, 1, 5).starts_with("[(a"));
}

TEST(CandidateText, AHeapTakesAnOwnedAndACutTextOfOneContentForOneKey) {
  const auto base = shared("[(x),(y),]");
  CandidateHeap heap(10);
  DiscoveredCandidate cut;
  cut.span = {4, 6};
  cut.replacement = cut_of(base, 1, 5);
  cut.operator_name = "container_element_delete";
  // Copying keeps span and operator equal, so the two differ in the form of the replacement alone.
  DiscoveredCandidate owned = cut;
  owned.replacement = CandidateText(std::string("[(y),]"));
  heap.push(cut);
  heap.push(owned);
  DiscoveredCandidate other = cut;
  // This one reads "[(x),]", which is smaller by bytes but sorts second because it arrived later.
  other.replacement = cut_of(base, 5, 9);
  heap.push(other);
  const CandidateHeap::Sorted sorted = std::move(heap).sort();
  ASSERT_EQ(sorted.candidates.size(), 2u);
  EXPECT_EQ(sorted.candidates[0].replacement, "[(y),]");
  EXPECT_EQ(sorted.candidates[1].replacement, "[(x),]");
}

}  // namespace
}  // namespace zorbek::discovery
