// The demo service's fault plans: how they are written and how the faulted requests are spread.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "faults.hpp"

namespace demo {
namespace {

TEST(Faults, PlansAreReadOrRefusedWithAReason) {
  auto plan = parse_faults("mid-body:10,unavailable:20,slow:5,lost-answer:15,partial:7,slow-ms:200");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->mid_body, 10);
  EXPECT_EQ(plan->unavailable, 20);
  EXPECT_EQ(plan->slow, 5);
  EXPECT_EQ(plan->lost_answer, 15);
  EXPECT_EQ(plan->partial, 7);
  EXPECT_EQ(plan->slow_ms, 200);
  EXPECT_EQ(parse_faults("")->total(), 0);
  for (const char* bad : {"mid-body", "mid-body:x", "mid-body:-1", "noise:5", "slow:60,lost-answer:50", "slow:5,"}) {
    EXPECT_FALSE(parse_faults(bad)) << bad;
  }
}

TEST(Faults, TheShareIsSpreadEvenlyAndTheKindsTakeTurns) {
  FaultSchedule schedule(*parse_faults("unavailable:20,lost-answer:10"));
  std::map<Fault, int> seen;
  std::vector<Fault> faults;
  int longest_clean_run = 0, run = 0, faulted_in_a_row = 0, longest_faulted = 0;
  for (int i = 0; i < 100; ++i) {
    const Fault f = schedule.next();
    ++seen[f];
    if (f != Fault::none) faults.push_back(f);
    run = f == Fault::none ? run + 1 : 0;
    faulted_in_a_row = f == Fault::none ? 0 : faulted_in_a_row + 1;
    longest_clean_run = std::max(longest_clean_run, run);
    longest_faulted = std::max(longest_faulted, faulted_in_a_row);
  }
  EXPECT_EQ(seen[Fault::unavailable], 20);
  EXPECT_EQ(seen[Fault::lost_answer], 10);
  EXPECT_EQ(seen[Fault::none], 70);
  // A retried file never meets two faults in a row at 30 percent.
  EXPECT_EQ(longest_faulted, 1);
  EXPECT_LE(longest_clean_run, 3);
  // Mixed, not in blocks: every three faults hold both kinds.
  for (std::size_t i = 0; i + 3 <= faults.size(); i += 3) {
    EXPECT_EQ(std::count(faults.begin() + i, faults.begin() + i + 3, Fault::lost_answer), 1) << i;
  }
}

}  // namespace
}  // namespace demo
