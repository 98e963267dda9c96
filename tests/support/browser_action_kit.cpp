/*
 * Builds matching JSON messages for browser action tests, all around one sign-in form.
 * sampleDestination fixes the form's ids and addresses; the context, the upsert and the runner
 * result are derived from a destination passed in, so they agree with it even where a test changed
 * it first. sampleJob embeds the sample destination itself, and parkAnswerWith wraps a job and
 * contexts into the reply to a park.
 */
#include "tests/support/browser_action_kit.hpp"

namespace corvane::testing {

Json sampleDestination() {
    return Json{{"target_kind", "browser_profile"},
                {"browser_channel_id", "channel-1"},
                {"form_session_id", "form-7"},
                {"frame_id", 0},
                {"frame_origin", "https://login.example.test"},
                {"frame_url", "https://login.example.test/signin"},
                {"page_url", "https://login.example.test/signin"},
                {"tab_id", 41},
                {"top_level_origin", "https://login.example.test"},
                {"window_id", 3}};
}

Json sampleContextFor(const Json& destination) {
    Json context = destination;
    context.erase("target_kind");
    context["loginCandidateAvailable"] = true;
    context["eligibleActions"] = Json::array({"login"});
    return context;
}

// Works on a copy, so the caller's destination keeps its target_kind. The login flag sits inside
// field_summary here, whereas sampleContextFor puts it at the top level.
Json contextUpsertFor(const Json& destination) {
    Json message = destination;
    message.erase("target_kind");
    message["type"] = "context.upsert";
    message["extension_version"] = "1.0.0";
    message["field_summary"] = Json{{"loginCandidateAvailable", true}};
    message["last_seen_at_epoch_ms"] = 1000;
    return message;
}

Json sampleJob(const std::string& jobID, const std::string& browserAction, bool opensPackage, bool writesBack) {
    Json payload{{"delivery_action", "browser_secret_runner"},
                 {"browser_action", browserAction},
                 {"destination_context", sampleDestination()},
                 {"expected_context", {{"expected_origin", "https://login.example.test"}}},
                 {"field_evidence", {{"password_field", "#password"}}},
                 {"username_value", "ada@example.test"},
                 {"password_style", {{"length", 20}}},
                 {"field_name", "password"}};
    // The plan goes inside the payload, while the open request sits beside the payload on the job
    // and repeats the job id, so both name the same job.
    if (writesBack) payload["writeback_plan"] = Json{{"item_id", "item-1"}, {"field_name", "stale"}};
    Json job{{"job_id", jobID}, {"payload", payload}, {"expires_at_epoch_ms", 1'800'000'000'000}};
    if (opensPackage) job["open_request"] = Json{{"exact_use_proof", {{"proof", "signed"}}}, {"job_id", jobID}};
    return job;
}

Json parkAnswerWith(const Json& job, const Json& contexts) {
    return Json{{"authorized", true}, {"type", "delivery_job"}, {"delivery_job", job}, {"browser_contexts", contexts}};
}

// Reads four keys that the destination must hold: page_url becomes the observed top-level address,
// while frame_url becomes the current one.
Json runnerResultAtDestination(const Json& destination) {
    return Json{{"status", "completed"},
                {"browser_context",
                 {{"current_url", destination["frame_url"]},
                  {"expected_origin", destination["frame_origin"]},
                  {"form_fingerprint", destination["form_session_id"]}}},
                {"observed_top_level_url", destination["page_url"]},
                {"password_cleared", true}};
}

}  // namespace corvane::testing
