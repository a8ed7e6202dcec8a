// Speed of the URL parser: every input of the WPT URL data (with its base), typical URLs of
// the app, serialising, and query pairs.
#include <benchmark/benchmark.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvane/build_settings.hpp"
#include "tolvane/url.hpp"

namespace {

using tolvane::url::Url;

struct Input {
  std::string text;
  std::optional<Url> base;
};

// The data holds no lone surrogate escapes at present; a file that does not parse gives no inputs.
std::vector<Input> wpt_inputs() {
  // Opened in binary so the bytes reach the JSON parser unchanged; a missing file leaves the
  // stream empty and the parse below fails.
  std::ifstream file(std::string(TOLVANE_TESTDATA_DIR) + "/wpt/urltestdata.json", std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  // With exceptions turned off, a parse error yields a discarded value that is not an array, so
  // the function returns no inputs instead of throwing.
  const auto data = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  std::vector<Input> inputs;
  if (!data.is_array()) return inputs;
  for (const auto& entry : data) {
    // Entries that are not objects are skipped.
    if (!entry.is_object()) continue;
    Input input{entry.at("input").get<std::string>(), std::nullopt};
    // Only a string base is parsed. An entry whose base fails to parse is dropped whole, so every
    // kept base is a valid Url.
    if (entry["base"].is_string()) {
      auto base = tolvane::url::parse(entry["base"].get<std::string>());
      if (!base) continue;
      input.base = std::move(*base);
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

// Each iteration parses every input once, against its base where it has one; the counters report
// per input and per input byte.
void BM_ParseWptInputs(benchmark::State& state) {
  const auto inputs = wpt_inputs();
  // No inputs means the file was missing or did not parse; the case reports an error instead of
  // timing nothing.
  if (inputs.empty()) {
    state.SkipWithError("urltestdata.json not found");
    return;
  }
  // Summed once, outside the timed loop.
  std::size_t bytes = 0;
  for (const auto& input : inputs) bytes += input.text.size();
  for (auto _ : state) {
    for (const auto& input : inputs) {
      auto url = input.base ? tolvane::url::parse(input.text, *input.base) : tolvane::url::parse(input.text);
      // Keeps the result alive so the parse cannot be optimised away.
      benchmark::DoNotOptimize(url);
    }
  }
  // Items are iterations times inputs, so 1,000 iterations over 800 inputs report 800,000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(inputs.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ParseWptInputs);

// Built once, on first use, and shared by the three benchmarks below that index into it.
const std::vector<std::string>& app_urls() {
  static const std::vector<std::string> urls = {
      "https://" + std::string(tolvane::settings::APP_HOST) + "/chat",
      "https://" + std::string(tolvane::settings::APP_HOST) + "/chat/c0ffee42/thread?message=17&view=full#m17",
      "https://" + std::string(tolvane::settings::API_HOST) +
          "/auth/v1/authorize?provider=github&redirect_to=tolvane%3A%2F%2Fauth-callback",
      "wss://" + std::string(tolvane::settings::COLLAB_HOST) + "/socket/v2?token=abc.def.ghi",
      "tolvane://open?path=%2Fchat%2Fc0ffee42",
      "https://b\xC3\xBC" "cher.example/Stra\xC3\x9F" "e?q=\xC3\xA4",  // IDN host: ICU's path
  };
  return urls;
}

void BM_ParseAppUrl(benchmark::State& state) {
  // state.range(0) picks one URL; DenseRange(0, 5) below registers indices 0 to 5, which must stay
  // within the six entries.
  const std::string& text = app_urls()[static_cast<std::size_t>(state.range(0))];
  // Only the first 48 characters label the case, to keep the output readable.
  state.SetLabel(text.substr(0, 48));
  for (auto _ : state) {
    auto url = tolvane::url::parse(text);
    benchmark::DoNotOptimize(url);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseAppUrl)->DenseRange(0, 5);

void BM_ParseRelativeToApp(benchmark::State& state) {
  // The base is the thread URL at index 1, dereferenced without a check, so that text must parse;
  // the relative input adds ".." and "." segments to resolve.
  const auto base = *tolvane::url::parse(app_urls()[1]);
  for (auto _ : state) {
    auto url = tolvane::url::parse("../settings/./profile?tab=2", base);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_ParseRelativeToApp);

void BM_Href(benchmark::State& state) {
  // Parsed once outside the loop so that only serialising is timed.
  const auto url = *tolvane::url::parse(app_urls()[1]);
  for (auto _ : state) {
    auto href = url.href();
    benchmark::DoNotOptimize(href);
  }
}
BENCHMARK(BM_Href);

void BM_FormPairs(benchmark::State& state) {
  // The query mixes percent escapes, a '+' and a two-byte UTF-8 escape.
  const std::string query = "provider=github&redirect_to=tolvane%3A%2F%2Fauth-callback&scopes=read+write&x=%C3%A4";
  for (auto _ : state) {
    auto pairs = tolvane::url::parse_form_urlencoded(query);
    benchmark::DoNotOptimize(pairs);
  }
}
BENCHMARK(BM_FormPairs);

}  // namespace
