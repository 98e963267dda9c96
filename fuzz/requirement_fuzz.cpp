// The designated requirement language. A compiled requirement prints to one unambiguous text that
// compiles back to the same clauses.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "platform/code_signing/requirement.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<codesign::Requirement> requirement = codesign::Requirement::compile(fuzzing::textOf(data, size));
    if (!requirement) return 0;
    std::string text = requirement->text();
    std::optional<codesign::Requirement> again = codesign::Requirement::compile(text);
    if (!again) fuzzing::finding("a printed requirement does not compile");
    if (again->clauses() != requirement->clauses()) fuzzing::finding("a printed requirement compiles to other clauses");
    if (again->text() != text) fuzzing::finding("a printed requirement prints differently");

    codesign::RequirementSubject subject{"app.corvane.requester.actuator", true, "TEAMID1234"};
    (void)codesign::requirementIsSatisfied(*requirement, subject);
    return 0;
}
