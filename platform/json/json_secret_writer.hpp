#pragma once

#include "platform/bytes.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// writeJSON's text for a document that holds a secret: written into storage sized once for it (so
// no copy is left behind by growing) and handed over as wiped bytes. Throws as writeJSON does.
SecretBytes writeSecretJSON(const Json& value, JsonWriteOptions options = {});

}  // namespace corvane
