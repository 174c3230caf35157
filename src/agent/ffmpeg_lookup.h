#pragma once

namespace mirtel {

// Runs `which ffmpeg` through the application's PATH; true when it exits with status 0.
bool ffmpeg_on_path();

}  // namespace mirtel
