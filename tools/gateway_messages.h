// The messages the stand-in's gateway sends to an agent, as the texts of
// WebSocket messages: what its stdin commands (open, type, resize,
// disconnect, close) send, and what its web page's viewers send for them.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace quillvex::standin {

// {"type":TYPE,"data":DATA}, "type" first.
std::string envelope(std::string_view type, boost::json::value data);

// "client.connected": a remote client wants session `id` at COLS x ROWS
// (0: unknown); `shell` is left out when empty.
std::string clientConnected(std::string_view id, unsigned cols, unsigned rows,
                            std::string_view shell = {});
// "session.data": keystrokes `bytes` for session `id`, in Base64.
std::string sessionInput(std::string_view id, std::string_view bytes);
// "session.resize": the remote side's size for session `id`.
std::string sessionResize(std::string_view id, unsigned cols, unsigned rows);
// "client.disconnected": the remote side stopped watching session `id`.
std::string clientDisconnected(std::string_view id);
// "session.close": end session `id`; `reason` is left out when empty.
std::string sessionClose(std::string_view id, std::string_view reason = {});

}  // namespace quillvex::standin
