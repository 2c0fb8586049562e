// The attach client's frames, as the agent receives them.
#include "attach/frame_writer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "localipc/json_reader.h"

namespace quillvex::attach {
namespace {

using localipc::Conn;
using localipc::JsonReader;
using localipc::Listener;

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_shared<Conn>(fds[0]), std::make_shared<Conn>(fds[1])};
}

// Everything the peer receives until the writer's end is closed.
std::string drain(Conn& conn) {
  std::string all;
  char buf[65536];
  for (;;) {
    auto n = conn.read(buf, sizeof(buf));
    if (!n || *n == 0) return all;
    all.append(buf, *n);
  }
}

TEST(FrameWriter, FramesAsWritten) {
  auto [client, agent] = socketPair();
  FrameWriter frames(*client, "0f3c9a12-7b1e-4c5d-9e8f-a1b2c3d4e5f6");
  const std::uint8_t ctrlB = 0x02;
  frames.sendData(std::span(&ctrlB, 1));
  frames.sendData(std::string_view("ls\r"));
  frames.sendResize(0, 24);
  frames.sendDetach();
  client->close();
  const std::string sid = "\"session_id\":\"0f3c9a12-7b1e-4c5d-9e8f-a1b2c3d4e5f6\"";
  EXPECT_EQ(drain(*agent), "{\"type\":\"session.data\",\"data\":{" + sid + ",\"data\":\"Ag==\"}}" +
                               "{\"type\":\"session.data\",\"data\":{" + sid +
                               ",\"data\":\"bHMN\"}}" + "{\"type\":\"session.resize\",\"data\":{" +
                               sid + ",\"cols\":0,\"rows\":24}}" +
                               "{\"type\":\"session.detach\",\"data\":{" + sid + "}}");
}

// A frame far larger than the socket's buffers goes out whole while the
// agent reads; an agent that takes nothing makes the write give up after the
// limit instead of holding the client for good.
TEST(FrameWriter, LargeFramesGoOutWholeAndAStalledAgentTimesOut) {
  auto [client, agent] = socketPair();
  FrameWriter frames(*client, "sid");
  const std::string big(2 * 1024 * 1024, 'a');
  std::string got;
  {
    std::jthread reader([&, agent = agent] {
      JsonReader r(*agent);
      auto obj = r.next();
      if (obj) got = *obj;
    });
    ASSERT_TRUE(frames.sendData(std::string_view(big)));
  }
  EXPECT_EQ(got, "{\"type\":\"session.data\",\"data\":{\"session_id\":\"sid\",\"data\":\"" +
                     base::base64Encode(big) + "\"}}");

  // Nobody reads any more: the buffers fill, then the write gives up.
  auto stalled = frames.sendData(std::string_view(big));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text(), "write timeout");
}

}  // namespace
}  // namespace quillvex::attach
