// Development mode: the window may show the local development server.
#pragma once

namespace mirtel {

// True only while the environment variable MIRTEL_DEV is exactly "1". Read anew on every call,
// so a change takes effect at the next one.
bool is_dev_mode();

}  // namespace mirtel
