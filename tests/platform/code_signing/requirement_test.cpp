/*
 * Checks that requirement strings compile to clauses, print back in one normal form, and are
 * judged against a signed program's identifier, anchor flag and team. Compiling yields an empty
 * result for rejected text, so the tests check the result before they read clauses from it.
 * Evaluation then takes the compiled requirement together with the identity values.
 */
#include <gtest/gtest.h>

#include "platform/code_signing/requirement.hpp"

namespace corvane::codesign {
namespace {

TEST(Requirement, CompilesTheThreeClausesAndPrintsThemNormalised) {
    const struct {
        const char* text;
        const char* normalised;
    } cases[] = {
        {"anchor apple generic", "anchor apple generic"},
        {"identifier \"app.corvane.requester.controller\"", "identifier \"app.corvane.requester.controller\""},
        {"certificate leaf[subject.OU] = \"CVTESTTEAM\"", "certificate leaf[subject.OU] = \"CVTESTTEAM\""},
        {"  anchor   apple generic\nand identifier \"a b\" and certificate leaf [ subject.OU ]=\"T\"",
         "anchor apple generic and identifier \"a b\" and certificate leaf[subject.OU] = \"T\""},
    };
    for (const auto& item : cases) {
        const auto requirement = Requirement::compile(item.text);
        // A failed assertion ends the whole test here, because the lines below dereference the
        // result.
        ASSERT_TRUE(requirement) << item.text;
        EXPECT_EQ(requirement->text(), item.normalised);
        // Compiling the printed text again must give equal clauses, so normalising loses nothing.
        EXPECT_EQ(Requirement::compile(requirement->text())->clauses(), requirement->clauses());
    }
}

TEST(Requirement, AnythingOutsideTheSubsetDoesNotCompile) {
    for (const char* text : {
             "", "and", "anchor apple", "anchor apple generic and", "anchor apple generic or identifier \"a\"",
             "anchor trusted", "identifier a.b", "identifier \"\"", "identifier \"a\\\"b\"", "identifier \"a\\b\"",
             "identifier \"a", "identifier \"a\tb\"", "certificate leaf[subject.CN] = \"x\"",
             "certificate 1[subject.OU] = \"x\"", "certificate leaf[subject.OU] \"x\"", "!identifier \"a\"",
             "(identifier \"a\")", "identifier \"a\" identifier \"b\"", "cdhash H\"00\"",
         }) {
        EXPECT_FALSE(Requirement::compile(text)) << text;
    }
}

TEST(Requirement, EveryClauseMustHold) {
    const auto requirement = Requirement::compile(
        "anchor apple generic and identifier \"app.x\" and certificate leaf[subject.OU] = \"TEAM\"");
    ASSERT_TRUE(requirement);
    EXPECT_TRUE(requirementIsSatisfied(*requirement, {"app.x", true, "TEAM"}));
    // Each of these three identities differs from the accepted one in a single field, so a clause
    // that was skipped would show up as a wrong true.
    EXPECT_FALSE(requirementIsSatisfied(*requirement, {"app.y", true, "TEAM"}));
    EXPECT_FALSE(requirementIsSatisfied(*requirement, {"app.x", true, "OTHER"}));
    EXPECT_FALSE(requirementIsSatisfied(*requirement, {"app.x", false, "TEAM"}));

    // A team is only ever read from a leaf that chained to the anchor.
    const auto teamOnly = Requirement::compile("certificate leaf[subject.OU] = \"TEAM\"");
    EXPECT_FALSE(requirementIsSatisfied(*teamOnly, {"app.x", false, "TEAM"}));
    // An identifier clause alone does not need the anchor: the flag is false here and the
    // requirement still holds.
    EXPECT_TRUE(requirementIsSatisfied(*Requirement::compile("identifier \"app.x\""), {"app.x", false, ""}));
}

}  // namespace
}  // namespace corvane::codesign
