// The page's side of the command bridge, shared by the web-process extension that runs it and the
// tests that read it.
#pragma once

#include <string>

namespace tolvane::shell::gtk {

// A function expression of one argument, the native post(command, argsText, settle): run at
// window-object-cleared of the top frame's page world, it defines the frozen
// window.__tolvaneIpc with invoke(cmd, args) -> Promise, checks each call against the shell's
// limits, and hands the checked call to post with a settle(replyText) of its own. post stays in
// its closure: nothing of the page can name it.
std::string bridge_page_script();
// The checks of a call against the shell's limits, as script: prepare(cmd, args) gives
// { error, cmd, text }, all own properties, error null or the refusal's text. Needs `code`
// (String.prototype.charCodeAt), `indexOf` (String.prototype.indexOf), `stringify` and `Str`
// (String), taken before any page script ran, in the enclosing scope.
std::string bridge_limit_checks();

}  // namespace tolvane::shell::gtk
