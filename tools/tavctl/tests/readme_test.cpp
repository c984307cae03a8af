// The JSON document README.md shows for tavctl: valid, and with the keys,
// in the order and of the kinds, that tavctl prints.
#include <gmock/gmock.h>

#include <fstream>

#include "tavctl_fixture.hpp"

namespace tavctl_test {
namespace {

constexpr std::string_view BEGIN = "<!-- tavctl json: begin -->";
constexpr std::string_view END = "<!-- tavctl json: end -->";

// The marked block's lines without its code fence.
std::string documented_json() {
  std::ifstream in(TAV_README_PATH);
  std::string line;
  std::string text;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == BEGIN) {
      inside = true;
    } else if (line == END) {
      return text;
    } else if (inside && !line.starts_with("```")) {
      text += line + "\n";
    }
  }
  ADD_FAILURE() << "README.md has no complete block between " << BEGIN << " and " << END;
  return {};
}

// Each key with its value's kind ("index:number"), nested objects flattened.
std::vector<std::string> shape(const nlohmann::ordered_json& object,
                               const std::string& prefix = "") {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    if (value.is_object()) {
      for (std::string& inner : shape(value, prefix + key + ".")) keys.push_back(std::move(inner));
    } else {
      keys.push_back(prefix + key + ":" + std::string(value.type_name()));
    }
  }
  return keys;
}

TEST(Readme, TheDocumentedJsonIsWhatHealthPrints) {
  const std::string text = documented_json();
  nlohmann::ordered_json documented;
  ASSERT_NO_THROW(documented = nlohmann::ordered_json::parse(text)) << text;
  ASSERT_EQ(documented["cards"].size(), 1u);

  // The README shows a busy card; the emulated card here passes, so its
  // holder and reason take the documented kinds before shapes are compared.
  const ProcessResult result =
      run_tavctl({"health", "--json"}, {{"TAV_EMULATOR", "virtual-clock"}});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const nlohmann::ordered_json printed = document(result);
  ASSERT_EQ(printed["cards"].size(), 1u);
  nlohmann::ordered_json card = printed["cards"][0];
  card["holder"] = {{"pid", 1}, {"command", "x"}};
  card["reason"] = "x";
  EXPECT_EQ(shape(documented["cards"][0]), shape(card));
}

}  // namespace
}  // namespace tavctl_test
