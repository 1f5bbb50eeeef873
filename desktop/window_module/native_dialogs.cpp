// The toolkit's own file and message dialogs, shown over the window the user is working in.
#include <gtk/gtk.h>

#include <functional>
#include <future>

#include "desktop/window_module/toolkit.h"

namespace quillmere::desktop::window_mode {

namespace {

// The window a dialog belongs to: the one the user is working in, if any.
GtkWindow* active_window() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* active = nullptr;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (gtk_window_is_active(window)) active = window;
  }
  g_list_free(toplevels);
  return active;
}

// Runs `show` on the toolkit's thread and waits here for the answer it promises.
template <class T>
T on_toolkit_thread(std::function<void(std::shared_ptr<std::promise<T>>)> show) {
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  struct Job {
    std::function<void(std::shared_ptr<std::promise<T>>)> show;
    std::shared_ptr<std::promise<T>> promise;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        job->show(job->promise);
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(show), promise}, [](gpointer data) { delete static_cast<Job*>(data); });
  return answer.get();
}

class NativeDialogs : public plugins::DialogBackend {
 public:
  explicit NativeDialogs(std::shared_ptr<plugins::DialogBackend> fallback) : fallback_(std::move(fallback)) {}

  std::optional<std::vector<std::string>> pick(const plugins::PickOptions& options) override {
    if (!windows_open()) return fallback_->pick(options);
    using Answer = std::optional<std::vector<std::string>>;
    return on_toolkit_thread<Answer>([options](std::shared_ptr<std::promise<Answer>> promise) {
      auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
      GtkWidget* dialog =
          gtk_file_chooser_dialog_new(options.title.c_str(), active_window(), action, "_Cancel", GTK_RESPONSE_CANCEL,
                                      options.directory ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
      auto* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_select_multiple(chooser, options.multiple);
      gtk_file_chooser_set_local_only(chooser, TRUE);
      if (!options.default_path.empty()) gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
      respond(dialog, [promise](GtkDialog* d, int response) {
        Answer answer;
        if (response == GTK_RESPONSE_ACCEPT) {
          answer.emplace();
          GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          for (GSList* item = names; item != nullptr; item = item->next) {
            answer->emplace_back(static_cast<char*>(item->data));
            g_free(item->data);
          }
          g_slist_free(names);
        }
        promise->set_value(std::move(answer));
      });
    });
  }

  std::optional<std::size_t> message(const plugins::MessageOptions& options) override {
    if (!windows_open()) return fallback_->message(options);
    using Answer = std::optional<std::size_t>;
    return on_toolkit_thread<Answer>([options](std::shared_ptr<std::promise<Answer>> promise) {
      auto type = options.kind == plugins::MessageOptions::Kind::Warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
      GtkWidget* dialog = gtk_message_dialog_new(active_window(), GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                                 GTK_BUTTONS_NONE, "%s", options.title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", options.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
      auto captions = options.buttons.empty() ? std::vector<std::string>{"OK"} : options.buttons;
      // Listed last to first: the affirmative button sits at the end of the row.
      for (std::size_t i = captions.size(); i-- > 0;) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), captions[i].c_str(), static_cast<int>(i));
      }
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
      respond(dialog, [promise, count = captions.size()](GtkDialog*, int response) {
        promise->set_value(response >= 0 && static_cast<std::size_t>(response) < count
                               ? Answer(static_cast<std::size_t>(response))
                               : std::nullopt);
      });
    });
  }

 private:
  static bool windows_open() { return gdk_display_get_default() != nullptr; }

  // Shows the dialog; `done` gets its one response, and the dialog is then destroyed.
  static void respond(GtkWidget* dialog, std::function<void(GtkDialog*, int)> done) {
    auto* handler = new std::function<void(GtkDialog*, int)>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
          (*static_cast<std::function<void(GtkDialog*, int)>*>(data))(d, response);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        handler, [](gpointer data, GClosure*) { delete static_cast<std::function<void(GtkDialog*, int)>*>(data); },
        GConnectFlags(0));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // The toolkit sizes a file chooser by its font and the size it last had, and places a dialog
    // taller than the screen with its buttons below the edge: no dialog is larger than the work
    // area, whatever size it asks for later, and once shown its frame is brought inside too.
    const auto fit = fit_to_work_area(GTK_WINDOW(dialog), G_MAXSHORT, G_MAXSHORT);
    GdkGeometry hints{};
    hints.max_width = fit.width;
    hints.max_height = fit.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(dialog), nullptr, &hints, GDK_HINT_MAX_SIZE);
    g_signal_connect(dialog, "map-event", G_CALLBACK(+[](GtkWidget* shown, GdkEvent*, gpointer) -> gboolean {
                       keep_on_work_area(GTK_WINDOW(shown), "dialog");
                       return FALSE;
                     }),
                     nullptr);
    gtk_widget_show_all(dialog);
  }

  std::shared_ptr<plugins::DialogBackend> fallback_;
};

}  // namespace

std::shared_ptr<plugins::DialogBackend> make_toolkit_dialogs(std::shared_ptr<plugins::DialogBackend> fallback) {
  return std::make_shared<NativeDialogs>(std::move(fallback));
}

}  // namespace quillmere::desktop::window_mode
