#include "gateway_messages.h"

#include <boost/json.hpp>

#include "base/base64.h"

namespace quillvex::standin {

namespace json = boost::json;

std::string envelope(std::string_view type, json::value data) {
  json::object o;
  o["type"] = type;
  o["data"] = std::move(data);
  return json::serialize(o);
}

std::string clientConnected(std::string_view id, unsigned cols, unsigned rows,
                            std::string_view shell) {
  json::object d;
  d["session_id"] = id;
  d["cols"] = cols;
  d["rows"] = rows;
  if (!shell.empty()) d["shell"] = shell;
  return envelope("client.connected", std::move(d));
}

std::string sessionInput(std::string_view id, std::string_view bytes) {
  json::object d;
  d["session_id"] = id;
  d["data"] = base::base64Encode(bytes);
  return envelope("session.data", std::move(d));
}

std::string sessionResize(std::string_view id, unsigned cols, unsigned rows) {
  json::object d;
  d["session_id"] = id;
  d["cols"] = cols;
  d["rows"] = rows;
  return envelope("session.resize", std::move(d));
}

std::string clientDisconnected(std::string_view id) {
  json::object d;
  d["session_id"] = id;
  return envelope("client.disconnected", std::move(d));
}

std::string sessionClose(std::string_view id, std::string_view reason) {
  json::object d;
  d["session_id"] = id;
  if (!reason.empty()) d["reason"] = reason;
  return envelope("session.close", std::move(d));
}

}  // namespace quillvex::standin
