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
  {
    std::lock_guard lock(frames.writerMu());
    frames.sendResize(0, 24);
  }
  frames.sendDetach();
  client->close();
  const std::string sid = "\"session_id\":\"0f3c9a12-7b1e-4c5d-9e8f-a1b2c3d4e5f6\"";
  EXPECT_EQ(drain(*agent), "{\"type\":\"session.data\",\"data\":{" + sid + ",\"data\":\"Ag==\"}}" +
                               "{\"type\":\"session.data\",\"data\":{" + sid +
                               ",\"data\":\"bHMN\"}}" + "{\"type\":\"session.resize\",\"data\":{" +
                               sid + ",\"cols\":0,\"rows\":24}}" +
                               "{\"type\":\"session.detach\",\"data\":{" + sid + "}}");
}

// Two threads sending large frames at once: the agent reads whole frames.
TEST(FrameWriter, ConcurrentWritersNeverInterleave) {
  auto [client, agent] = socketPair();
  FrameWriter frames(*client, "sid");
  constexpr int kFramesEach = 20;
  const std::string a(300 * 1024, 'a');
  const std::string b(300 * 1024, 'b');
  std::vector<std::string> got;
  std::thread reader([&, agent = agent] {
    JsonReader r(*agent);
    for (;;) {
      auto obj = r.next();
      if (!obj) return;
      got.emplace_back(*obj);
    }
  });
  {
    std::jthread t1([&] {
      for (int i = 0; i < kFramesEach; ++i) frames.sendData(std::string_view(a));
    });
    std::jthread t2([&] {
      for (int i = 0; i < kFramesEach; ++i) {
        std::lock_guard lock(frames.writerMu());
        frames.sendResize(static_cast<std::uint16_t>(i), 1);
      }
    });
    std::jthread t3([&] {
      for (int i = 0; i < kFramesEach; ++i) frames.sendData(std::string_view(b));
    });
  }
  client->close();
  reader.join();
  ASSERT_EQ(got.size(), 3u * kFramesEach);
  const std::string wantA =
      "{\"type\":\"session.data\",\"data\":{\"session_id\":\"sid\",\"data\":\"" +
      base::base64Encode(a) + "\"}}";
  const std::string wantB =
      "{\"type\":\"session.data\",\"data\":{\"session_id\":\"sid\",\"data\":\"" +
      base::base64Encode(b) + "\"}}";
  int as = 0, bs = 0, sizes = 0;
  for (const auto& f : got) {
    if (f == wantA) {
      ++as;
    } else if (f == wantB) {
      ++bs;
    } else if (f.starts_with("{\"type\":\"session.resize\"") && f.size() < 100) {
      ++sizes;
    } else {
      ADD_FAILURE() << "torn frame of " << f.size() << " bytes";
    }
  }
  EXPECT_EQ(as, kFramesEach);
  EXPECT_EQ(bs, kFramesEach);
  EXPECT_EQ(sizes, kFramesEach);
}

}  // namespace
}  // namespace quillvex::attach
