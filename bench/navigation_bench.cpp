// Cost of the navigation decisions over the inputs of the WPT URL test data (every kind of
// URL text a page could hand us, valid and invalid), and of deep-link parsing on real links.
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/build_settings.hpp"
#include "tolvane/navigation.hpp"

namespace nav = tolvane_navigation;

namespace {

// Reads the four characters at pos as one hexadecimal number, or nothing if fewer than four remain
// or any is not a hex digit; "00e9" gives 0, 0, 14, then 14*16+9 = 233.
std::optional<unsigned> hex4(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!std::isxdigit(c)) return std::nullopt;
    // Letters are lowered first, so 'E' and 'e' both count 10 + ('e' - 'a') = 14.
    value = value * 16 + static_cast<unsigned>(std::isdigit(c) ? c - '0' : (std::tolower(c) - 'a' + 10));
  }
  return value;
}

// nlohmann refuses lone surrogate escapes, which the test data uses on purpose; replace each
// lone one by U+FFFD and keep proper pairs.
std::string replace_lone_surrogates(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  std::size_t i = 0;
  while (i < json.size()) {
    // Plain bytes, and a backslash that is the text's last byte, are copied one at a time.
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out.push_back(json[i++]);
      continue;
    }
    if (json[i + 1] != 'u') {
      out.append(json.substr(i, 2));
      i += 2;
      continue;
    }
    const auto unit = hex4(json, i + 2);
    if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
      out.append(json.substr(i, 2));
      i += 2;
      continue;
    }
    if (*unit <= 0xDBFF && i + 12 <= json.size() && json[i + 6] == '\\' && json[i + 7] == 'u') {
      if (const auto low = hex4(json, i + 8); low && *low >= 0xDC00 && *low <= 0xDFFF) {
        out.append(json.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out.append("\\ufffd");
    i += 6;
  }
  return out;
}

std::vector<std::string> load_wpt_inputs() {
  std::ifstream in(std::string(TOLVANE_TESTDATA_DIR) + "/wpt/urltestdata.json", std::ios::binary);
  std::stringstream raw;
  raw << in.rdbuf();
  // Parsed without exceptions: a missing file or a text that still fails gives a discarded value,
  // not an array, and so no inputs.
  const auto data = nlohmann::json::parse(replace_lone_surrogates(raw.str()), nullptr, false);
  std::vector<std::string> inputs;
  if (!data.is_array()) return inputs;
  for (const auto& entry : data) {
    // String entries are comments.
    if (entry.is_object() && entry.contains("input") && entry["input"].is_string()) {
      inputs.push_back(entry["input"].get<std::string>());
    }
  }
  return inputs;
}

// Read from disk once, on first use, and then shared by every benchmark that walks the test data.
const std::vector<std::string>& wpt_inputs() {
  static const std::vector<std::string> inputs = load_wpt_inputs();
  return inputs;
}

const std::vector<std::string>& deep_links() {
  static const std::vector<std::string> links{
      "tolvane://open?path=/settings",
      "tolvane://open/?path=%2Fchat%2F42%3Fmsg%3D7",
      "tolvane://open?utm=x&path=/stra%C3%9Fe/%E2%82%AC&ref=mail#top",
      "tolvane://open?path=/a&path=/b",
      "tolvane://open?path=//evil.example",
      "tolvane://help",
      "tolvane://auth-callback?code=4/0AX4XfWh&state=af0ifjsldkj#access_token=x",
      "tolvane://OPEN?path=/a",
      "tolvane://user@open?path=/a",
      "tolvane://open/x?path=/a",
  };
  return links;
}

// Every timed iteration hands each input to decide once, so the items per second count whole
// inputs; 100 iterations over 500 inputs report 50,000 items.
template <class Decide>
void run_over(benchmark::State& state, const std::vector<std::string>& inputs, Decide decide) {
  // Skipping here keeps an empty list from being timed as a run that does no work.
  if (inputs.empty()) {
    state.SkipWithError("no inputs (is TOLVANE_TESTDATA_DIR right?)");
    return;
  }
  for (auto _ : state) {
    for (const auto& input : inputs) benchmark::DoNotOptimize(decide(input));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(inputs.size()));
}

void BM_is_internal(benchmark::State& state) {
  run_over(state, wpt_inputs(), [](const std::string& s) { return nav::is_internal(s); });
}
void BM_should_open_external(benchmark::State& state) {
  run_over(state, wpt_inputs(), [](const std::string& s) { return nav::should_open_external(s); });
}
void BM_new_window_action(benchmark::State& state) {
  run_over(state, wpt_inputs(), [](const std::string& s) { return nav::new_window_action(s); });
}
void BM_parse_deep_link_wpt(benchmark::State& state) {
  run_over(state, wpt_inputs(), [](const std::string& s) { return nav::parse_deep_link(s); });
}
void BM_parse_deep_link_links(benchmark::State& state) {
  run_over(state, deep_links(), [](const std::string& s) { return nav::parse_deep_link(s); });
}
void BM_bridge_script(benchmark::State& state) {
  // A bare slash, a query and fragment, non-ASCII text with quotes, and a 512-byte path, the last
  // two being the ones the script has to escape or carry at length.
  static const std::vector<std::string> paths{"/", "/chat/42?msg=7#top", "/stra\u00dfe/\u20ac/\"x\"",
                                              "/" + std::string(511, 'a')};
  run_over(state, paths, [](const std::string& s) { return nav::bridge_script(s); });
}

}  // namespace

BENCHMARK(BM_is_internal);
BENCHMARK(BM_should_open_external);
BENCHMARK(BM_new_window_action);
BENCHMARK(BM_parse_deep_link_wpt);
BENCHMARK(BM_parse_deep_link_links);
BENCHMARK(BM_bridge_script);
