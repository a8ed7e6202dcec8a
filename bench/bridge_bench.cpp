// Cost of the native side of one command call through the page bridge, the steps the UI thread
// takes between the page's message and the reply: the message's JSON, the page's URL, the access
// check against the application's own grant table, and the reply's JSON. Then the reading of a
// call's arguments: at the size limit in the shapes that are slowest to read (on a worker), at the
// size up to which the main thread reads them itself, and how the cost grows with an object's
// members, beside the insertion-ordered object the shell once read them into.
#include <benchmark/benchmark.h>

#include <string>

#include "arg_shapes.hpp"
#include "parts.hpp"
#include "tolvane/build_settings.hpp"
#include "tolvane/config.hpp"
#include "tolvane/shell/command_text.hpp"
#include "tolvane/shell/setup.hpp"
#include "tolvane/url.hpp"

namespace gtk = tolvane::shell::gtk;
namespace shell = tolvane::shell;
namespace url = tolvane::url;

namespace {

const std::string& page_url() {
  static const std::string text = "https://" + std::string(tolvane::settings::APP_HOST) + "/chat";
  return text;
}

constexpr std::string_view KEY = "plugin:tolvane-keyboard|set_accessory_bar_visible";
constexpr std::string_view ARGS = R"({"visible":true})";

const shell::CommandAuthority& authority() {
  static const shell::CommandAuthority value =
      tolvane_config::build_shell_setup(tolvane_config::make_asset_table()).value().authority;
  return value;
}

shell::AccessRequest request(url::Url page) {
  return {"plugin:tolvane-keyboard|set_accessory_bar_visible", "main", "main", std::move(page)};
}

void BM_ParseMessage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gtk::bridge_message(page_url(), KEY, ARGS));
}
BENCHMARK(BM_ParseMessage);

void BM_ParsePageUrl(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(url::parse(page_url()));
}
BENCHMARK(BM_ParsePageUrl);

void BM_CheckAccess(benchmark::State& state) {
  const auto req = request(url::parse(page_url()).value());
  for (auto _ : state) benchmark::DoNotOptimize(shell::check_access(authority(), req));
}
BENCHMARK(BM_CheckAccess);

void BM_Reply(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gtk::bridge_reply(nlohmann::json(nullptr)));
}
BENCHMARK(BM_Reply);

// The four together, as one call takes them.
void BM_NativeSteps(benchmark::State& state) {
  for (auto _ : state) {
    auto m = gtk::bridge_message(page_url(), KEY, ARGS);
    auto page = url::parse(m->page_url);
    benchmark::DoNotOptimize(shell::check_access(authority(), request(std::move(*page))));
    benchmark::DoNotOptimize(gtk::bridge_reply(nlohmann::json(nullptr)));
  }
}
BENCHMARK(BM_NativeSteps);

namespace shapes = shell::arg_shapes;

enum Shape { MostMembers, MostElements, LongKeys, DeepestAllowed };

shapes::Shape make(Shape shape, std::size_t bytes) {
  switch (shape) {
    case MostMembers:
      return shapes::most_members(bytes);
    case MostElements:
      return shapes::most_elements(bytes);
    case LongKeys:
      return shapes::long_keys(bytes, 1024);
    case DeepestAllowed:
      break;
  }
  return shapes::deepest(bytes, shell::MAX_COMMAND_ARGS_DEPTH);
}

// One text of the shape, `bytes` long at most, read as the bridge reads it; the parsed value is
// destroyed inside the timing, as it is on the thread that read it.
void read_shape(benchmark::State& state, Shape shape, std::size_t bytes) {
  const auto text = make(shape, bytes).text;
  for (auto _ : state) {
    auto args = shell::read_command_args(text);
    if (!args) state.SkipWithError(args.error().c_str());
    benchmark::DoNotOptimize(args);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ReadAtTheLimit(benchmark::State& state, Shape shape) { read_shape(state, shape, shell::MAX_COMMAND_ARGS_BYTES); }
BENCHMARK_CAPTURE(BM_ReadAtTheLimit, MostMembers, MostMembers)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadAtTheLimit, MostElements, MostElements)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadAtTheLimit, LongKeys, LongKeys)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadAtTheLimit, DeepestAllowed, DeepestAllowed)->Unit(benchmark::kMillisecond);

// The most the main thread reads for one call.
void BM_ReadInline(benchmark::State& state, Shape shape) { read_shape(state, shape, shell::MAX_INLINE_ARGS_BYTES); }
BENCHMARK_CAPTURE(BM_ReadInline, MostMembers, MostMembers)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadInline, MostElements, MostElements)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadInline, LongKeys, LongKeys)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadInline, DeepestAllowed, DeepestAllowed)->Unit(benchmark::kMicrosecond);

// An object of n members: the shell's sorted tree grows as n log n, an insertion-ordered object
// as n squared (its members are searched one by one).
template <class J>
void BM_ReadMembers(benchmark::State& state) {
  const auto text = shapes::most_members(static_cast<std::size_t>(state.range(0)) * 8).text;
  for (auto _ : state) benchmark::DoNotOptimize(J::parse(text, nullptr, false));
  state.counters["members"] = static_cast<double>(J::parse(text).size());
}
BENCHMARK(BM_ReadMembers<nlohmann::json>)->RangeMultiplier(4)->Range(1024, 65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMembers<nlohmann::ordered_json>)->RangeMultiplier(4)->Range(1024, 16384)->Unit(benchmark::kMillisecond);

}  // namespace
