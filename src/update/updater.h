// The updater: checks the update endpoint, downloads the archive and verifies its signature.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/outcome.h"
#include "update/minisign.h"
#include "update/update_manifest.h"

namespace mirtel::update {

struct UpdaterConfig {
  std::string endpoint;         // URL of the update manifest
  std::string pubkey;           // base64 of a minisign public-key file
  std::string current_version;  // the running application's version
  std::string platform;         // key of this build's entry in the manifest
  std::string user_agent;       // sent with every request
};

struct Updater {
  UpdaterConfig config;
  MinisignPublicKey key;
};

// The updater's part of the configuration built at start.
UpdaterConfig updater_config(const Context& context);

// Fails when the endpoint is not an http(s) URL or the key cannot be read.
Outcome<Updater> build_updater(UpdaterConfig config);

// Blocking: fetches and reads the manifest.
Outcome<std::optional<Update>> check_for_update(const Updater& updater);

// Blocking: fetches the archive into memory.
Outcome<Bytes> download_update(const Updater& updater, const Update& update);

Outcome<void> verify_update(const Updater& updater, const Update& update, const Bytes& archive);

}  // namespace mirtel::update
