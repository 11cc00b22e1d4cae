// What the build recorded of its source: the revision and its commit time
// (RFC 3339), each empty when the build had none. Generated at configure time.
#pragma once

namespace help {
const char* BuildRevision();
const char* BuildTime();
}  // namespace help
