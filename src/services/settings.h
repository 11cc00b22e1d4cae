// The settings operations: the settings view read from the configuration and
// the live components and applied back step by step, a new API key, and the
// web UI's display preferences. Each change and the full save that ends it
// happen in one hold of the configuration's mutex.
// Thread-safety: safe from any thread; they may wait for a stream's action
// queue, so call them off the event loops.
#pragma once
#include <cstdint>

#include "base/error.h"
#include "config/client_interfaces/client_interfaces.h"
#include "config/settings.h"

namespace services {

class Services;

// The settings view: the configuration's values, the application list as it
// stands, the port range and the program's version; `dashboard` is null.
config::UserSettedConfig GetUserConfig(Services& s);

// Applies the view in order: UI preferences (column switches, sort orders,
// locale), main application, port range, alternative applications (the
// streams of profiles that lose theirs are stopped and started again on the
// main application, inactive ones included), backup settings, then the key,
// retention, file switch, start delay and restart limit as given, and saves.
// An end port below the start port fails with "started port must be less
// than ended port", and a range reaching outside 1-65535 with "ports must be
// between 1 and 65535", before anything is changed. The port pool keeps its
// record (and with it the ports it has reserved); only its range and
// address change. Otherwise the save's error.
base::Error SetUserConfig(Services& s, const config::UserSettedConfig& u);

// A new random key of 64 lower-case hex digits in the configuration, in
// effect for the request checks at once; the save's error (the file then
// keeps the old key).
base::Error RegenerateAPIKey(Services& s);

// The column switches and sort orders of the stream table become the
// given ones (either may become null); "client interfaces cannot be nil"
// without a record, else the save's error.
base::Error SetStreamTable(Services& s, const config::client_interfaces::ClientInterfaces* ci);
// Each fills the missing preference parts with their defaults first, then
// changes one preference and saves; the save's error.
base::Error HideGoToDashboardLabel(Services& s);
base::Error ToggleVisualEditor(Services& s);
base::Error SetProfileEditorHeight(Services& s, int64_t height);

}  // namespace services
