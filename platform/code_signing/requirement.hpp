#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::codesign {

// A designated requirement in the small language our signatures use: clauses joined by "and",
// each one of
//   anchor apple generic                     the signature chains to the compiled-in anchor
//   identifier "<text>"                      the signing identifier equals the text
//   certificate leaf[subject.OU] = "<text>"  the verified leaf certificate's team equals the text
// Anything else does not compile. Quoted texts are non-empty and hold no quote, backslash or
// control character, so a compiled requirement prints back to one unambiguous text.
struct RequirementClause {
    enum class Kind { anchorAppleGeneric, identifier, leafOrganizationalUnit };
    Kind kind;
    std::string value;  // empty for anchorAppleGeneric
    bool operator==(const RequirementClause&) const = default;
};

class Requirement {
public:
    static std::optional<Requirement> compile(std::string_view text);

    // The normalised text: clauses in their written order, single spaces, " and " between.
    std::string text() const;
    const std::vector<RequirementClause>& clauses() const { return clauses_; }

private:
    explicit Requirement(std::vector<RequirementClause> clauses) : clauses_(std::move(clauses)) {}
    std::vector<RequirementClause> clauses_;
};

// The facts a requirement is evaluated against: what a valid signature proved.
struct RequirementSubject {
    std::string identifier;
    bool anchored = false;        // the chain verified to the compiled-in anchor
    std::string teamIdentifier;   // the verified leaf's subject OU; empty when none
};

bool requirementIsSatisfied(const Requirement& requirement, const RequirementSubject& subject);

}  // namespace corvane::codesign
