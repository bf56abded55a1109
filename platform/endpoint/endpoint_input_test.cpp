/*
 * Tests EndpointInput against one end of a local socket pair, writing encoded frames into the
 * other end. SetUp creates the pair and the input, put writes bytes, and fill then reads them. The
 * cases cover frames split across reads, peeking only at whole data frames, dropping the buffer
 * after a bad frame, and the input ending when the peer closes.
 */
#include "platform/endpoint/endpoint_input.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace modhaul {
namespace {

// Encodes a frame whose body is the given text; an encoding failure fails the test.
std::vector<uint8_t> frameBytes(FrameType type, const std::string& body) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(encodeFrame(type, reinterpret_cast<const uint8_t*>(body.data()), body.size(), &out));
  return out;
}

class EndpointInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    input_ = EndpointInput::create(fds_[0]);
    ASSERT_NE(input_, nullptr);
  }
  void TearDown() override {
    ::close(fds_[0]);
    // The endpoint-closing test closes fds_[1] itself and sets it to -1, so it is not closed
    // twice.
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void put(const std::vector<uint8_t>& bytes) {
    // The whole write must succeed in one call, so every byte is waiting for the next fill.
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // wait defaults to false, so a bare fill() on an empty socket returns kNothing instead of
  // blocking.
  EndpointInput::Fill fill(bool wait = false) { return input_->fill(wait, &reason_); }

  int fds_[2] = {-1, -1};
  std::unique_ptr<EndpointInput> input_;
  std::string reason_;
};

TEST_F(EndpointInputTest, CutsEveryFrameOfOneReadAndFramesSplitAcrossReads) {
  // Nothing has been written yet, so a non-waiting fill finds nothing.
  EXPECT_EQ(fill(), EndpointInput::Fill::kNothing);
  std::vector<uint8_t> bytes = frameBytes(FrameType::kOpened, "");
  const std::vector<uint8_t> data = frameBytes(FrameType::kData, "hello");
  // Only the first 3 bytes of the data frame follow the opened frame, which splits the data
  // frame's header across two reads.
  bytes.insert(bytes.end(), data.begin(), data.begin() + 3);  // the data frame's first bytes only
  put(bytes);
  ASSERT_EQ(fill(), EndpointInput::Fill::kRead);
  Frame frame;
  std::string error;
  ASSERT_EQ(input_->next(&frame, &error), EndpointInput::Next::kFrame);
  EXPECT_EQ(frame.type, FrameType::kOpened);
  // The 3 trailing bytes are fed to the frame reader and consumed, leaving the buffer empty.
  EXPECT_EQ(input_->next(&frame, &error), EndpointInput::Next::kNeedMore);
  EXPECT_FALSE(input_->hasBytes());
  put(std::vector<uint8_t>(data.begin() + 3, data.end()));
  // Waiting cannot hang here because the rest of the frame was written first.
  ASSERT_EQ(fill(true), EndpointInput::Fill::kRead);
  const uint8_t* body = nullptr;
  size_t size = 0;
  EXPECT_FALSE(input_->peekData(&body, &size));  // begun in the read before
  ASSERT_EQ(input_->next(&frame, &error), EndpointInput::Next::kFrame);
  EXPECT_EQ(frame.type, FrameType::kData);
  EXPECT_EQ(std::string(frame.body.begin(), frame.body.end()), "hello");
}

TEST_F(EndpointInputTest, PeeksOnlyAtWholeDataFrames) {
  struct Case {
    std::vector<uint8_t> frame;
    size_t held;  // bytes at the end written only after the peek
    bool peeked;
  } cases[] = {
      {frameBytes(FrameType::kData, "abc"), 0, true},
      {frameBytes(FrameType::kRefused, "abc"), 0, false},
      {frameBytes(FrameType::kData, "abc"), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.frame) + " held " + std::to_string(c.held));
    // The frame is written without its last held bytes.
    put(std::vector<uint8_t>(c.frame.begin(), c.frame.end() - static_cast<long>(c.held)));
    ASSERT_EQ(fill(), EndpointInput::Fill::kRead);
    const uint8_t* body = nullptr;
    size_t size = 0;
    // The refused frame and the data frame one byte short are not peeked; only the whole data
    // frame is.
    ASSERT_EQ(input_->peekData(&body, &size), c.peeked);
    Frame frame;
    std::string error;
    if (c.peeked) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(body), size), "abc");
      // Moves past the header and the 3-byte body, which empties the buffer.
      input_->skipData(size);
      EXPECT_FALSE(input_->hasBytes());
      EXPECT_EQ(input_->next(&frame, &error), EndpointInput::Next::kNeedMore);
      continue;
    }
    if (c.held > 0) {
      // All but the last byte is buffered, so next reports kNeedMore until the rest is written and
      // read.
      EXPECT_EQ(input_->next(&frame, &error), EndpointInput::Next::kNeedMore);
      put(std::vector<uint8_t>(c.frame.end() - static_cast<long>(c.held), c.frame.end()));
      ASSERT_EQ(fill(), EndpointInput::Fill::kRead);
    }
    ASSERT_EQ(input_->next(&frame, &error), EndpointInput::Next::kFrame);
    EXPECT_EQ(std::string(frame.body.begin(), frame.body.end()), "abc");
  }
}

TEST_F(EndpointInputTest, ABadFrameDropsTheRestOfTheBuffer) {
  // A length of 0 leaves no room even for the type byte, so next rejects it.
  std::vector<uint8_t> bytes = {0, 0, 0, 0, 'D'};  // length 0
  const std::vector<uint8_t> after = frameBytes(FrameType::kOpened, "");
  bytes.insert(bytes.end(), after.begin(), after.end());
  put(bytes);
  ASSERT_EQ(fill(), EndpointInput::Fill::kRead);
  Frame frame;
  std::string error;
  // The valid opened frame after the bad one is dropped with the rest of the buffer, as hasBytes
  // then shows.
  EXPECT_EQ(input_->next(&frame, &error), EndpointInput::Next::kBadFrame);
  EXPECT_EQ(error, "frame length out of range");
  EXPECT_FALSE(input_->hasBytes());
}

TEST_F(EndpointInputTest, TheEndpointClosingEndsTheInput) {
  ::close(fds_[1]);
  fds_[1] = -1;
  // The waiting fill returns at once because the closed peer yields end of file.
  EXPECT_EQ(fill(true), EndpointInput::Fill::kEnded);
  EXPECT_EQ(reason_, "the handheld closed the connection");
}

}  // namespace
}  // namespace modhaul
