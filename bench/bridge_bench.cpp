// Cost of the native side of one command call through the page bridge, the steps the UI thread
// takes between the page's message and the reply: the message's JSON, the page's URL, the access
// check against the application's own grant table, and the reply's JSON.
#include <benchmark/benchmark.h>

#include <string>

#include "parts.hpp"
#include "tolvane/build_settings.hpp"
#include "tolvane/config.hpp"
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

}  // namespace
