// The read token of an endpoint connection: which thread reads the socket
// and owns the input buffer. The reader thread holds it while nobody waits
// for a reply. A caller waiting for a reply asks for it; the reader hands it
// over after its next round, and it then stays with the callers (free
// between their turns) while they keep receiving. The reader takes it back
// when woken for another reason, when a caller's turn leaves it something
// only the reader does, or after a round in which no caller took a turn.
//
// Plain state: the connection's lock guards it, and the connection wakes
// the reader when a call says so.
#ifndef MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_READ_TOKEN_H_
#define MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_READ_TOKEN_H_

#include <cstdint>

namespace modhaul {

class EndpointReadToken {
 public:
  enum class Holder {
    kReader,  // the reader thread polls and reads the socket
    kFree,    // nobody reads; a waiting caller may take it
    kCaller,  // a caller reads on its own thread
  };

  Holder holder() const { return holder_; }

  // ---- The reader thread, once per round ----
  // Takes the token back when it is free and the reader was woken or no
  // caller took a turn since the last round.
  void beginRound(bool woken);
  // Hands the token over (free) when a caller asked for it during the round
  // and the reader holds it; the request is answered either way.
  void endRound();

  // ---- Callers ----
  // A caller waits for data while the reader holds the token: the reader
  // lets it go at the end of its round.
  void ask();
  // The free token goes to a caller for one turn.
  void takeTurn();
  // Ends a caller's turn: back to the reader when `readerOwed` (something
  // only the reader does is due), else free. True: wake the reader.
  bool endTurn(bool readerOwed);
  // The token goes back to the reader if it is free (for answers only the
  // reader waits for). True: wake the reader.
  bool reclaim();

 private:
  Holder holder_ = Holder::kReader;
  bool asked_ = false;        // a caller waits for data while the reader reads
  uint64_t callerTurns_ = 0;  // turns callers took
  uint64_t turnsSeen_ = 0;    // callerTurns_ at the reader's last round
};

}  // namespace modhaul

#endif  // MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_READ_TOKEN_H_
