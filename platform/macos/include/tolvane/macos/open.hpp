// The counterpart of running "/usr/bin/open": the desktop's opener, xdg-open. Run directly (no
// shell), with the caller's environment, working directory and standard streams.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvane::macos {

inline constexpr const char* OPEN_PROGRAM = "/usr/bin/xdg-open";

// The program that stands for "/usr/bin/open": OPEN_PROGRAM unless tests chose another.
std::filesystem::path open_program();
void set_open_program(std::optional<std::filesystem::path> program);

// Runs `program` with `argument` as its only argument and waits until it has exited. Answers its
// exit status (128 + the signal's number when a signal ended it), or the system error's text when
// it cannot be started or waited for.
std::expected<int, std::string> run_and_wait(const std::filesystem::path& program, const std::string& argument);

}  // namespace tolvane::macos
