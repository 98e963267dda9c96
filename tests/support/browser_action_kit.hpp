#pragma once

#include <string>

#include "platform/json/json.hpp"

namespace corvane::testing {

// The form a test action targets, as the actuator names it in a job's destination.
Json sampleDestination();
// A browser context the worker reported for that form (with fields the destination does not name).
Json sampleContextFor(const Json& destination);

// The context upsert a worker sends for the form a destination names.
Json contextUpsertFor(const Json& destination);

// A delivery job for `browserAction` at the sample destination; with `opensPackage` it carries an
// open request, and with `writesBack` a writeback plan.
Json sampleJob(const std::string& jobID, const std::string& browserAction, bool opensPackage, bool writesBack);
// A park answer delivering `job`, with `contexts` as the channel's browser contexts.
Json parkAnswerWith(const Json& job, const Json& contexts);

// A runner result whose context is the sample destination's form.
Json runnerResultAtDestination(const Json& destination);

}  // namespace corvane::testing
