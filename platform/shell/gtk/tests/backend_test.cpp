// The GTK backend's main loop and message dialogs on a real display (run under Xvfb).
#include <tolvane/shell/gtk/backend.hpp>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <thread>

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
