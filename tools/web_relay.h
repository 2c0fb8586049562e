// The stand-in's web page: a terminal in the browser for the sessions of the
// agent linked to the stand-in, served on a loopback port of its own.
//
// GET /                  the page (and its script, style and the terminal
//                        library under fixed names; no other file is served)
// GET /ws/viewer?key=K   one browser tab: a WebSocket that shows one session
//                        at a time and types into it
//
// Each tab is a remote viewer of its own. The relay stands for all of them
// towards the agent with the messages a gateway uses: "client.connected" when
// the first tab opens a session (the agent replays its scrollback),
// "session.resize" with the smallest columns and the smallest rows of the
// session's tabs, "session.data" both ways, "client.disconnected" when the
// last tab leaves, "session.close" from the page's button. A tab that joins a
// session other tabs already watch gets the relay's own copy of the session's
// last 256 KiB, then the live output.
//
// Safety: the WebSocket gives a shell to whoever reaches it, and loopback is
// reachable by every local user and by any page that the user's browser
// visits. So each run makes a random key (128 bits) that the WebSocket
// requires (compared in constant time), and the upgrade is refused unless
// its Host is this port on a loopback name and its Origin that same origin.
// Everything is bounded: connections, tabs, message sizes, each tab's queue
// (a tab that falls 4 MiB behind is dropped with a reason), the input waiting
// for the agent.
//
// Everything runs on the stand-in's one I/O thread: no locks.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quillvex::standin {

// The stand-in's gateway, as the relay sees it.
class AgentSide {
 public:
  virtual ~AgentSide() = default;
  // Sends a message to every linked agent, as the stdin commands do.
  virtual void sendToAgent(const std::string& text) = 0;
  // Bytes queued for the agents and not yet written.
  virtual std::size_t queuedToAgent() const = 0;
  // Reports one event line on the stand-in's standard output.
  virtual void event(const std::string& line) = 0;
};

struct WebOptions {
  std::uint16_t port = 0;  // 0: the system picks one
  std::string pageDir;     // index.html, app.js, style.css
  std::string modulesDir;  // the node_modules folder holding @xterm/...
  std::string hostID;      // shown on the page
};

class WebRelay {
 public:
  virtual ~WebRelay() = default;

  // Listens on 127.0.0.1 (throws on failure to bind). `agent` must outlive
  // the relay.
  static std::unique_ptr<WebRelay> start(boost::asio::io_context& ioc, AgentSide& agent,
                                         WebOptions opt);

  // The page's address with its key: http://127.0.0.1:PORT/?key=KEY.
  virtual std::string url() const = 0;
  // The files the page needs that are not there (empty when all are).
  virtual std::string missingFiles() const = 0;

  // A message from the agent: its type, its data when an object, and for
  // "session.data" the decoded bytes.
  virtual void agentMessage(std::string_view type, const boost::json::object* data,
                            std::string_view bytes) = 0;
  // No agent is linked any more (`up` false), or one is again (true; the
  // page counts the host online at its "agent.hello").
  virtual void agentLink(bool up) = 0;
};

}  // namespace quillvex::standin
