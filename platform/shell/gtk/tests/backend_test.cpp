// The GTK backend's main loop and message dialogs on a real display (run under Xvfb).
#include <tolvane/shell/gtk/backend.hpp>

#include "main_loop.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace tolvane::shell;

namespace {

GtkMessageDialog* open_dialog() {
  GtkMessageDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_MESSAGE_DIALOG(l->data);
    }
  }
  g_list_free(all);
  return found;
}

// The labels of the cancelling, accepting and OK buttons, those that exist.
std::vector<std::string> button_labels(GtkMessageDialog* dialog) {
  std::vector<std::string> out;
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT, GTK_RESPONSE_OK}) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button != nullptr && GTK_IS_BUTTON(button)) out.emplace_back(gtk_button_get_label(GTK_BUTTON(button)));
  }
  return out;
}

// One loop per test: `body` runs once the loop is ready, on the main thread.
int run_loop(Backend& backend, std::function<void()> body) { return backend.run(std::move(body)); }

struct DialogCase {
  const char* name;
  std::optional<std::pair<std::string, std::string>> buttons;
  std::vector<std::string> labels;
  std::function<void(GtkMessageDialog*)> act;
  bool expected;
};

TEST(GtkBackend, MessageDialogsAnswerOnceAndNeverBlock) {
  const DialogCase cases[] = {
      {"ok", std::nullopt, {"_OK"}, [](GtkMessageDialog* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK); },
       true},
      {"accept", std::pair<std::string, std::string>{"Installieren", "Später"}, {"Später", "Installieren"},
       [](GtkMessageDialog* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT); }, true},
      {"cancel", std::pair<std::string, std::string>{"Installieren", "Später"}, {"Später", "Installieren"},
       [](GtkMessageDialog* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL); }, false},
      // Closing the dialog counts as the cancelling answer.
      {"closed", std::pair<std::string, std::string>{"Installieren", "Später"}, {"Später", "Installieren"},
       [](GtkMessageDialog* d) { gtk_window_close(GTK_WINDOW(d)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = gtk::make_gtk_backend();
    std::vector<bool> answers;
    bool returned_first = false;
    std::string title;
    std::vector<std::string> labels;
    const int code = run_loop(*backend, [&] {
      MessageDialog dialog{"Aktualisierung", "Eine neue Version ist da.", MessageKind::Warning, c.buttons};
      backend->show_message(dialog, [&](bool accepted) {
        answers.push_back(accepted);
        // A later response must not answer again.
        backend->post([&] { backend->quit(0); });
      });
      returned_first = answers.empty();
      GtkMessageDialog* shown = open_dialog();
      ASSERT_NE(shown, nullptr);
      title = gtk_window_get_title(GTK_WINDOW(shown));
      labels = button_labels(shown);
      c.act(shown);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(returned_first) << "show_message waited for the answer";
    EXPECT_EQ(title, "Aktualisierung");
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(answers, std::vector<bool>{c.expected});
  }
}

WindowSettings blank_window(std::string label, bool visible) {
  WindowSettings settings;
  settings.label = std::move(label);
  settings.url = tolvane::url::parse("about:blank").value();
  settings.title = settings.label;
  settings.visible = visible;
  return settings;
}

GtkWindow* toplevel_titled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t != nullptr && title == t) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

// On the desktop, focusing a window maps it; the form that keeps a hidden window hidden must
// leave it unmapped, and still present a shown window. (Whether the window manager then gives
// the focus is the end-to-end tests' part: this display has no window manager.)
TEST(GtkBackend, FocusShowsAHiddenWindowUnlessToldToKeepItHidden) {
  auto backend = gtk::make_gtk_backend();
  const int code = run_loop(*backend, [&] {
    ASSERT_TRUE(backend->create_window(blank_window("main", false)).has_value());
    ASSERT_TRUE(backend->create_window(blank_window("other", true)).has_value());
    GtkWidget* main = GTK_WIDGET(toplevel_titled("main"));
    GtkWidget* other = GTK_WIDGET(toplevel_titled("other"));
    ASSERT_TRUE(main != nullptr && other != nullptr);
    gtk_window_iconify(GTK_WINDOW(other));

    // Once "other", focused after it, is on the screen, a map of "main" would have come first.
    EXPECT_TRUE(backend->set_focus("main", HiddenWindow::KeepHidden).has_value());
    EXPECT_TRUE(backend->set_focus("other", HiddenWindow::KeepHidden).has_value());
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(other) && gtk_window_get_focus(GTK_WINDOW(other)); }))
        << "a shown window is presented in either form";
    EXPECT_FALSE(gtk_widget_get_mapped(main));
    EXPECT_FALSE(backend->is_visible("main").value_or(true));

    EXPECT_TRUE(backend->set_focus("main", HiddenWindow::Show).has_value());
    EXPECT_TRUE(backend->is_visible("main").value_or(false));
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(main) != FALSE; }));
    backend->quit(0);
  });
  EXPECT_EQ(code, 0);
}

// A dialog has no parent window: closing the window that was in front leaves the question open,
// and the user's answer still arrives.
TEST(GtkBackend, DialogsHaveNoParentAndOutliveEveryWindow) {
  auto backend = gtk::make_gtk_backend();
  std::vector<bool> answers;
  bool has_parent = true;
  bool open_after_close = false;
  std::vector<bool> answers_after_close;
  const int code = run_loop(*backend, [&] {
    ASSERT_TRUE(backend->create_window(blank_window("tab-1", true)).has_value());
    ASSERT_TRUE(backend->set_focus("tab-1", HiddenWindow::Show).has_value());
    pump_until([&] { return backend->is_focused("tab-1") == true; });
    backend->show_message(MessageDialog{"Neue Version", "Jetzt installieren?", MessageKind::Info,
                                        std::pair<std::string, std::string>{"Installieren", "Später"}},
                          [&](bool accepted) { answers.push_back(accepted); });
    GtkMessageDialog* shown = open_dialog();
    ASSERT_NE(shown, nullptr);
    has_parent = gtk_window_get_transient_for(GTK_WINDOW(shown)) != nullptr;

    gtk_widget_destroy(GTK_WIDGET(toplevel_titled("tab-1")));
    pump_until([&] { return !backend->has_window("tab-1"); });
    open_after_close = open_dialog() == shown;
    answers_after_close = answers;
    if (open_after_close) gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_ACCEPT);
    backend->quit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(has_parent);
  EXPECT_TRUE(open_after_close) << "the dialog went with the window";
  EXPECT_TRUE(answers_after_close.empty()) << "closing a window answered the dialog";
  EXPECT_EQ(answers, std::vector<bool>{true});
}

TEST(GtkBackend, PostsRunOnTheMainThreadUntilTheLoopEnds) {
  auto backend = gtk::make_gtk_backend();
  std::atomic<bool> ran_on_main{false};
  std::thread::id main_id;
  std::thread worker;
  const int code = run_loop(*backend, [&] {
    main_id = std::this_thread::get_id();
    EXPECT_TRUE(backend->is_main_thread());
    worker = std::thread([&] {
      EXPECT_FALSE(backend->is_main_thread());
      EXPECT_TRUE(backend->post([&] {
        ran_on_main = std::this_thread::get_id() == main_id;
        backend->quit(7);
      }));
    });
  });
  worker.join();
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(ran_on_main);
  EXPECT_FALSE(backend->post([] {})) << "a post after the loop ended must fail";
}

}  // namespace
