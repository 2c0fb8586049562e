// The agent's local side for tests: a session manager and a control server
// on a loop thread of their own, as the agent runs them, for clients that
// speak to it over its real socket. Everything of it runs on the loop; the
// test's thread reaches it through loop.call().
#pragma once

#include <chrono>
#include <memory>

#include "agent/control_server.h"
#include "base/error.h"
#include "base/log.h"
#include "session/manager.h"
#include "support/loop_thread.h"

namespace quillvex::testing {

class ControlAgent {
 public:
  // A manager of sessions with `scrollback` bytes and the grace period
  // `grace`, logging to `logger` (which must outlive this).
  explicit ControlAgent(base::Logger& logger, std::size_t scrollback = 256 * 1024,
                        std::chrono::nanoseconds grace = std::chrono::hours(1),
                        session::Manager::Hooks hooks = {})
      : logger_(logger) {
    loop.call([&] {
      mgr = std::make_unique<session::Manager>(loop.ioc, logger_, scrollback, grace,
                                               std::move(hooks));
    });
  }
  // Closes the server, ends every session and stops the loop.
  ~ControlAgent() { stop(); }
  ControlAgent(const ControlAgent&) = delete;
  ControlAgent& operator=(const ControlAgent&) = delete;

  // Starts a control server (replacing any) in the XDG_RUNTIME_DIR of the
  // environment.
  base::Result<> startServer(localipc::StatusFn status = nullptr,
                             agent::ControlOptions options = {}) {
    return loop.call([&] {
      server.reset();
      server = std::make_unique<agent::ControlServer>(loop.ioc, *mgr, logger_, std::move(status),
                                                      options);
      return server->start();
    });
  }
  void stop() {
    if (mgr) {
      loop.call([&] {
        server.reset();
        mgr->shutdown();
        mgr.reset();
      });
    }
    loop.stop();
  }

  LoopThread loop;
  std::unique_ptr<session::Manager> mgr;         // touched on the loop only
  std::unique_ptr<agent::ControlServer> server;  // touched on the loop only

 private:
  base::Logger& logger_;
};

}  // namespace quillvex::testing
