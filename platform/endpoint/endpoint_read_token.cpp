/*
 * Tracks whether the reader thread, a caller or nobody holds the read token, counting caller turns
 * between reader rounds.
 */
#include "platform/endpoint/endpoint_read_token.h"

namespace modhaul {

void EndpointReadToken::beginRound(bool woken) {
  // With 3 turns against 2 seen, a free token stays free this round; the next unwoken round sees 3
  // and 3 and takes it back.
  if (holder_ == Holder::kFree && (woken || callerTurns_ == turnsSeen_)) holder_ = Holder::kReader;
  turnsSeen_ = callerTurns_;
}

void EndpointReadToken::endRound() {
  if (asked_ && holder_ == Holder::kReader) holder_ = Holder::kFree;
  asked_ = false;
}

void EndpointReadToken::ask() {
  if (holder_ == Holder::kReader) asked_ = true;
}

void EndpointReadToken::takeTurn() {
  holder_ = Holder::kCaller;
  ++callerTurns_;
}

bool EndpointReadToken::endTurn(bool readerOwed) {
  holder_ = readerOwed ? Holder::kReader : Holder::kFree;
  return readerOwed;
}

bool EndpointReadToken::reclaim() {
  if (holder_ != Holder::kFree) return false;
  holder_ = Holder::kReader;
  return true;
}

}  // namespace modhaul
