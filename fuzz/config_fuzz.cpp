// The configuration file's reader and writer. Properties beyond "no crash":
//   - a text that loads, written again, loads as the same configuration;
//   - five values cut from the input (valid UTF-8), written and read back,
//     are the same values;
//   - each value's scalar form, read by the YAML library itself, is the
//     same text.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/yaml_scalar.h"
#include "fuzz_support.h"

namespace {

using quillvex::fuzz::check;
namespace config = quillvex::config;

// A configuration that writes reads back the same.
void writeThenRead(const config::Config& cfg) {
  auto text = config::marshal(cfg);
  if (!text) return;  // a value that is not valid UTF-8
  auto back = config::unmarshal(*text);
  check(back.has_value(), "a written configuration loads");
  check(*back == cfg, "a configuration reads back as written");
}

// The scalar form of text, read by yaml-cpp, is text again.
void scalarReadsBack(std::string_view text) {
  auto scalar = config::yamlScalar(text);
  if (!scalar) {
    check(!quillvex::fuzz::isValidUTF8(text), "only invalid UTF-8 has no scalar form");
    return;
  }
  try {
    const YAML::Node node = YAML::Load("k: " + *scalar + "\n")["k"];
    check(node.IsScalar() && node.Scalar() == text, "a scalar reads back as the text");
  } catch (const YAML::Exception&) {
    check(false, "a written scalar parses");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quillvex::fuzz::asText(data, size);
  if (input.size() > config::kMaxConfigSize) return 0;  // the loader refuses larger files

  if (auto cfg = config::unmarshal(input)) writeThenRead(*cfg);

  // The input as five values, cut at NUL bytes or spread evenly.
  config::Config cfg;
  std::string* fields[] = {&cfg.apiURL, &cfg.gatewayURL, &cfg.agentToken, &cfg.hostID,
                           &cfg.deviceName};
  std::string_view rest = input;
  for (std::string* f : fields) {
    const std::size_t cut = rest.find('\0');
    *f = std::string(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  writeThenRead(cfg);
  for (std::string* f : fields) scalarReadsBack(*f);
  return 0;
}
