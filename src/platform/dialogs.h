// Native dialogs. Main thread only; the shell moves calls there.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "base/app.h"

namespace mirtel::platform {

// A folder chooser, modal over parent (may be null), opened in start_dir so that a typed path
// works (GTK otherwise opens on "Recent", where it does nothing).
void show_folder_chooser(GtkWindow* parent, const std::string& title, const std::filesystem::path& start_dir,
                         std::function<void(FolderChoice)> done);

// A question with the dialog's accept and decline labels, accept first; closing it declines.
void show_question(const MessageDialog& dialog, std::function<void(bool)> done);

// A message with a single OK button; nobody waits for it.
void show_notice(const MessageDialog& dialog);

}  // namespace mirtel::platform
