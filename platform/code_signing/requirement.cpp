/*
 * Compiles the text of a code requirement into a list of clauses, writes such a list back in one
 * normal form, and tests it against a subject. Text passes through tokenize() and then Parser;
 * when either rejects it, compile() gives none, so no partly understood requirement comes out.
 * Clauses are joined by "and" alone, so requirementIsSatisfied() stops at the first one that
 * fails.
 */
#include "platform/code_signing/requirement.hpp"

#include <cctype>

namespace corvane::codesign {
namespace {

// Tokens of the requirement language: bare words ([A-Za-z0-9._]), the three punctuation marks
// "[", "]", "=", and double-quoted texts.
struct Token {
    enum class Kind { word, punctuation, quoted };
    Kind kind;
    std::string text;
};

// The dot counts as a word character so that subject.OU arrives as one token. The cast matters
// because std::isalnum is undefined for a negative char.
bool isWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_';
}

// One character outside the language rejects the whole text. Empty or blank text gives an empty
// list, which Parser then refuses for want of a clause.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == '[' || c == ']' || c == '=') {
            tokens.push_back({Token::Kind::punctuation, std::string(1, c)});
            ++i;
        } else if (c == '"') {
            const std::size_t start = ++i;
            while (i < text.size() && text[i] != '"') {
                // Compared as unsigned, bytes from 0x80 up (UTF-8 text) pass; as a signed char
                // they would be negative and fall under 0x20.
                const auto byte = static_cast<unsigned char>(text[i]);
                // No escapes: a quote or backslash inside would make two texts print alike.
                if (byte < 0x20 || byte == 0x7f || byte == '\\') {
                    return std::nullopt;
                }
                ++i;
            }
            // Rejects a missing closing quote and an empty value, which would otherwise match a
            // subject whose field is empty. For "ab" at position 0, start is 1 and i stops at 3,
            // so two characters are taken.
            if (i == text.size() || i == start) {
                return std::nullopt;
            }
            tokens.push_back({Token::Kind::quoted, std::string(text.substr(start, i - start))});
            ++i;
        } else if (isWordCharacter(c)) {
            const std::size_t start = i;
            while (i < text.size() && isWordCharacter(text[i])) {
                ++i;
            }
            tokens.push_back({Token::Kind::word, std::string(text.substr(start, i - start))});
        } else {
            return std::nullopt;
        }
    }
    return tokens;
}

// Reads the tokens once, left to right, without backtracking: the first word of a clause settles
// its kind. An instance serves one parse(), since position_ is never reset.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    std::optional<std::vector<RequirementClause>> parse() {
        std::vector<RequirementClause> clauses;
        // At least one clause is required, and a trailing "and" fails because parseClause() then
        // finds no token.
        do {
            auto clause = parseClause();
            if (!clause) {
                return std::nullopt;
            }
            clauses.push_back(std::move(*clause));
        } while (accept(Token::Kind::word, "and"));
        // Leftover tokens are an error: identifier "a" identifier "b" stops at position 2 of 4.
        if (position_ != tokens_.size()) {
            return std::nullopt;
        }
        return clauses;
    }

private:
    std::optional<RequirementClause> parseClause() {
        if (accept(Token::Kind::word, "anchor")) {
            if (accept(Token::Kind::word, "apple") && accept(Token::Kind::word, "generic")) {
                return RequirementClause{RequirementClause::Kind::anchorAppleGeneric, {}};
            }
            return std::nullopt;
        }
        if (accept(Token::Kind::word, "identifier")) {
            if (auto value = quoted()) {
                return RequirementClause{RequirementClause::Kind::identifier, std::move(*value)};
            }
            return std::nullopt;
        }
        if (accept(Token::Kind::word, "certificate")) {
            if (accept(Token::Kind::word, "leaf") && accept(Token::Kind::punctuation, "[") &&
                accept(Token::Kind::word, "subject.OU") && accept(Token::Kind::punctuation, "]") &&
                accept(Token::Kind::punctuation, "=")) {
                if (auto value = quoted()) {
                    return RequirementClause{RequirementClause::Kind::leafOrganizationalUnit, std::move(*value)};
                }
            }
            return std::nullopt;
        }
        return std::nullopt;
    }

    // Advances only on a match, so chained calls stop at the first mismatch. Comparing the kind
    // keeps a quoted "and" from acting as the keyword.
    bool accept(Token::Kind kind, std::string_view text) {
        if (position_ < tokens_.size() && tokens_[position_].kind == kind && tokens_[position_].text == text) {
            ++position_;
            return true;
        }
        return false;
    }

    std::optional<std::string> quoted() {
        if (position_ < tokens_.size() && tokens_[position_].kind == Token::Kind::quoted) {
            return tokens_[position_++].text;
        }
        return std::nullopt;
    }

    std::vector<Token> tokens_;
    std::size_t position_ = 0;
};

}  // namespace

std::optional<Requirement> Requirement::compile(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens) {
        return std::nullopt;
    }
    auto clauses = Parser(std::move(*tokens)).parse();
    if (!clauses) {
        return std::nullopt;
    }
    return Requirement(std::move(*clauses));
}

// Values need no escaping, as tokenize() admits no quote or backslash in them. Spacing is
// normalised, but clause order and repeats are kept, so reordered clauses give a different text.
std::string Requirement::text() const {
    std::string text;
    for (const auto& clause : clauses_) {
        if (!text.empty()) {
            text += " and ";
        }
        switch (clause.kind) {
        case RequirementClause::Kind::anchorAppleGeneric:
            text += "anchor apple generic";
            break;
        case RequirementClause::Kind::identifier:
            text += "identifier \"" + clause.value + "\"";
            break;
        case RequirementClause::Kind::leafOrganizationalUnit:
            text += "certificate leaf[subject.OU] = \"" + clause.value + "\"";
            break;
        }
    }
    return text;
}

// An empty clause list would hold for every subject; compile() never produces one.
bool requirementIsSatisfied(const Requirement& requirement, const RequirementSubject& subject) {
    for (const auto& clause : requirement.clauses()) {
        switch (clause.kind) {
        case RequirementClause::Kind::anchorAppleGeneric:
            if (!subject.anchored) {
                return false;
            }
            break;
        // Compared exactly, case included, and without regard to subject.anchored; a requirement
        // that needs the chain must also carry an anchor or leaf clause.
        case RequirementClause::Kind::identifier:
            if (subject.identifier != clause.value) {
                return false;
            }
            break;
        case RequirementClause::Kind::leafOrganizationalUnit:
            // Only a leaf that chained to the anchor has a team worth comparing.
            if (!subject.anchored || subject.teamIdentifier != clause.value) {
                return false;
            }
            break;
        }
    }
    return true;
}

}  // namespace corvane::codesign
