#pragma once

#include <functional>
#include <vector>

#include "platform/json/json.hpp"

namespace corvane {

// The reader's side of the open requests that an exact-use proof authorizes. Both operations are
// pure and run on the caller's thread.

// The authorized open requests of a delivery payload, in payload order: the one request of a
// "login" or "change_password" browser action, none for another browser action, one per
// "env_bindings" entry of a run bundle. "CorvaneExactUse" 37 for a missing or malformed request
// list and for any other delivery action.
// The requests are the payload's own members, not copies: the payload must outlive them.
std::vector<std::reference_wrapper<const Json>> useExactOpenRequests(const Json& payload);

// The nine-field package-use record one open request stands for, every hash recomputed from the
// request's own objects. "CorvaneExactUse" 37 for a request outside its eleven keys or whose
// package, package AAD, wrapped item key, revision payload or revision proof is not an object.
Json useExactPackageUse(const Json& request);

}  // namespace corvane
