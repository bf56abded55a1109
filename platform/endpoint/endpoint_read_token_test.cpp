#include "platform/endpoint/endpoint_read_token.h"

#include <gtest/gtest.h>

namespace modhaul {
namespace {

using Holder = EndpointReadToken::Holder;

TEST(EndpointReadToken, GoesToACallerOnlyAfterTheReadersRoundAndStaysWithCallersWhileTheyRead) {
  EndpointReadToken token;
  token.ask();
  EXPECT_EQ(token.holder(), Holder::kReader);  // the reader finishes its round first
  token.beginRound(false);
  token.endRound();
  ASSERT_EQ(token.holder(), Holder::kFree);
  token.takeTurn();
  EXPECT_EQ(token.holder(), Holder::kCaller);
  EXPECT_FALSE(token.endTurn(false));
  EXPECT_EQ(token.holder(), Holder::kFree);
  token.beginRound(false);  // a turn since the last round: the callers keep it
  EXPECT_EQ(token.holder(), Holder::kFree);
  token.beginRound(false);  // a quiet round: the reader reads again
  EXPECT_EQ(token.holder(), Holder::kReader);
  token.endRound();  // nobody asked
  EXPECT_EQ(token.holder(), Holder::kReader);
}

TEST(EndpointReadToken, TheReaderTakesItBackWhenOwedWokenOrReclaiming) {
  struct Case {
    const char* what;
    void (*act)(EndpointReadToken&);  // after a caller's turn began
  } cases[] = {
      {"a turn that leaves a notification", [](EndpointReadToken& t) { EXPECT_TRUE(t.endTurn(true)); }},
      {"a woken reader", [](EndpointReadToken& t) {
         EXPECT_FALSE(t.endTurn(false));
         t.beginRound(true);
       }},
      {"a request only the reader answers", [](EndpointReadToken& t) {
         EXPECT_FALSE(t.endTurn(false));
         EXPECT_TRUE(t.reclaim());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EndpointReadToken token;
    token.ask();
    token.beginRound(false);
    token.endRound();
    token.takeTurn();
    c.act(token);
    EXPECT_EQ(token.holder(), Holder::kReader);
    EXPECT_FALSE(token.reclaim());  // already the reader's: nothing to wake
  }
}

}  // namespace
}  // namespace modhaul
