// Fresh work folders under the user's Downloads, named after the site's task.
#pragma once

#include <string>
#include <string_view>

#include "base/command.h"

namespace mirtel {

class App;
struct Folders;

// The name with each of \ / : * ? " < > | and every control character (U+0000 to U+001F,
// U+007F to U+009F) replaced by "_"; the number of characters stays the same.
std::string sanitize_folder_name(std::string_view name);

// The folder's name as created: cleaned, trimmed of White_Space, without leading dots, at
// most 60 characters, "Задача" when nothing is left.
std::string clean_folder_name(std::string_view name);

// Creates "<Downloads>/Mirtel/<cleaned name>[ N]", registers it and answers its FolderRef.
// Runs in place on the main thread.
CommandResult agent_workdir(App& app, Folders& folders, const std::string& key, const std::string& name);

}  // namespace mirtel
