/*
 * Parses version texts and orders them. Parser::run() reads the epoch and release in one pass,
 * then enters a chain in which pre() calls post(), post() calls dev() and dev() calls local(),
 * each trying its element first and then going on without it. A reading is accepted only if it
 * reaches the end of the text; a false result makes the caller undo its field and try the next
 * one. compare_versions() goes through the fields from epoch to local label and stops at the first
 * difference.
 */
#include "util/remote/version_order.h"

#include <functional>

#include "util/base/error.h"

namespace nerio {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_separator(char c) { return c == '.' || c == '-' || c == '_'; }
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// 007 gives 7, while 000 and an empty text give 0.
std::string normalise_number(std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

// Both must come from normalise_number(): without leading zeros the longer number is the larger,
// so 10 beats 9 by length, and equal lengths compare correctly as text. Nothing is converted, so
// nothing can overflow.
int compare_numbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
}

// A small backtracking matcher over the grammar: each element offers the positions where it may
// end, the most greedy first, and the first sequence that reaches the end of the text wins.
class Parser {
  public:
    explicit Parser(std::string_view text) : s_(text) {}

    std::optional<Version> run() {
        std::size_t pos = 0;
        if (pos < s_.size() && lower(s_[pos]) == 'v') ++pos;
        Version v;
        // epoch
        std::size_t digits_end = skip_digits(pos);
        // Digits are an epoch only when ! follows at once: 1!2.0 has epoch 1 and release 2.0.
        // Otherwise pos has not moved and the same digits are read again as the release.
        if (digits_end > pos && digits_end < s_.size() && s_[digits_end] == '!') {
            v.epoch = normalise_number(s_.substr(pos, digits_end - pos));
            pos = digits_end + 1;
        }
        // release: greedy, nothing after it could start with ".<digit>"
        digits_end = skip_digits(pos);
        if (digits_end == pos) return std::nullopt;
        v.release.push_back(normalise_number(s_.substr(pos, digits_end - pos)));
        pos = digits_end;
        // A dot is taken only with a digit after it, so in 1.0.dev1 the release stops at 1.0 and
        // .dev1 is left for the chain.
        while (pos + 1 < s_.size() && s_[pos] == '.' && is_digit(s_[pos + 1])) {
            digits_end = skip_digits(pos + 1);
            v.release.push_back(normalise_number(s_.substr(pos + 1, digits_end - pos - 1)));
            pos = digits_end;
        }
        if (pre(pos, v)) return v;
        return std::nullopt;
    }

  private:
    // Returns pos itself when no digit is there, which callers use as the test for none found.
    std::size_t skip_digits(std::size_t pos) const {
        while (pos < s_.size() && is_digit(s_[pos])) ++pos;
        return pos;
    }

    // Labels must be given in lower case; only the text is folded.
    bool label_at(std::size_t pos, std::string_view label) const {
        if (pos + label.size() > s_.size()) return false;
        for (std::size_t i = 0; i < label.size(); ++i) {
            if (lower(s_[pos + i]) != label[i]) return false;
        }
        return true;
    }

    // [sep] label [sep] [number]: calls `next` with each way the element can end, greedy first.
    bool labelled(
        std::size_t pos, std::initializer_list<std::string_view> labels,
        const std::function<bool(std::size_t, std::string_view, const std::string&)>& next) {
        // Tries the label at pos, then after one separator. A false from next means that the rest
        // of the text does not fit this ending, so the loop offers another. In 1.0-rc.2 the label
        // is found after the dash and the number after the dot, giving rc and 2.
        for (std::size_t start : {pos, pos + 1}) {
            if (start == pos + 1 && !(pos < s_.size() && is_separator(s_[pos]))) continue;
            for (const auto label : labels) {
                if (!label_at(start, label)) continue;
                const std::size_t after = start + label.size();
                // number with or without a separator before it, then the bare forms
                for (std::size_t num_at : {after, after + 1}) {
                    if (num_at == after + 1 && !(after < s_.size() && is_separator(s_[after])))
                        continue;
                    const std::size_t end = skip_digits(num_at);
                    if (end > num_at &&
                        next(end, label, normalise_number(s_.substr(num_at, end - num_at)))) {
                        return true;
                    }
                }
                // A label without a number counts as 0. The separator goes to the label first, as
                // in 1.0a.dev1, where dev then matches straight after the dot; if the rest fails,
                // the next try leaves it to the following element.
                if (after < s_.size() && is_separator(s_[after]) && next(after + 1, label, "0"))
                    return true;
                if (next(after, label, "0")) return true;
            }
        }
        return false;
    }

    bool pre(std::size_t pos, Version& v) {
        static const std::initializer_list<std::string_view> kLabels = {
            "alpha", "a", "beta", "b", "preview", "pre", "c", "rc"};
        if (labelled(pos, kLabels,
                     [&](std::size_t end, std::string_view label, const std::string& n) {
                         // preview, pre and c share rank 2 with rc, so 1.0c1 and 1.0rc1 compare
                         // equal.
                         const int rank = (label == "alpha" || label == "a")  ? 0
                                          : (label == "beta" || label == "b") ? 1
                                                                              : 2;
                         // Set before going on, since v is returned as it stands once the end is
                         // reached, and cleared if the rest fails, so that no trace of a rejected
                         // reading remains.
                         v.pre = std::make_pair(rank, n);
                         if (post(end, v)) return true;
                         v.pre.reset();
                         return false;
                     })) {
            return true;
        }
        return post(pos, v);
    }

    bool post(std::size_t pos, Version& v) {
        // A dash and digits alone mean a post-release: 1.0-1 reads as 1.0.post1. A dot or an
        // underscore does not do this.
        if (pos + 1 < s_.size() && s_[pos] == '-' && is_digit(s_[pos + 1])) {
            const std::size_t end = skip_digits(pos + 1);
            v.post = normalise_number(s_.substr(pos + 1, end - pos - 1));
            if (dev(end, v)) return true;
            v.post.reset();
        }
        if (labelled(pos, {"post", "rev", "r"},
                     [&](std::size_t end, std::string_view, const std::string& n) {
                         v.post = n;
                         if (dev(end, v)) return true;
                         v.post.reset();
                         return false;
                     })) {
            return true;
        }
        return dev(pos, v);
    }

    bool dev(std::size_t pos, Version& v) {
        if (labelled(pos, {"dev"}, [&](std::size_t end, std::string_view, const std::string& n) {
                v.dev = n;
                if (local(end, v)) return true;
                v.dev.reset();
                return false;
            })) {
            return true;
        }
        return local(pos, v);
    }

    // Last link of the chain. Parts are joined by single separators, so +Ubuntu.1 gives ubuntu and
    // 1, while a bare + or a trailing separator fails. v.local is set only on success and needs no
    // reset.
    bool local(std::size_t pos, Version& v) {
        if (pos < s_.size() && s_[pos] == '+') {
            std::vector<std::string> parts;
            std::size_t at = pos + 1;
            while (true) {
                std::size_t end = at;
                while (end < s_.size() && is_alnum(s_[end])) ++end;
                if (end == at) break;
                std::string part;
                for (std::size_t i = at; i < end; ++i) part.push_back(lower(s_[i]));
                parts.push_back(std::move(part));
                if (end + 1 < s_.size() && is_separator(s_[end]) && is_alnum(s_[end + 1])) {
                    at = end + 1;
                    continue;
                }
                at = end;
                break;
            }
            if (!parts.empty() && only_space_from(at)) {
                v.local = std::move(parts);
                return true;
            }
            return false;
        }
        return only_space_from(pos);
    }

    bool only_space_from(std::size_t pos) const {
        for (; pos < s_.size(); ++pos) {
            if (!is_space(s_[pos])) return false;
        }
        return true;
    }

    // A view of the caller's text; the Version gets copies and may outlive it.
    std::string_view s_;
};

bool all_digits(const std::string& s) {
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// The pre-release slot: a development release alone sorts before every pre-release.
int pre_rank(const Version& v) {
    // Ranks 1.0.dev1 as -1, 1.0a1 as 0, 1.0rc1 as 2 and 1.0 as 3. With a post-release the
    // development mark does not count here, so 1.0.post1.dev1 also gets 3.
    if (!v.pre && !v.post && v.dev) return -1;
    if (!v.pre) return 3;
    return v.pre->first;
}

// Compares part by part: a number is above a word, two numbers go by value and two words as text.
// When the shared parts are equal the longer label is higher, so 1.0+a.1 is above 1.0+a.
int compare_local_parts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool a_num = all_digits(a[i]);
        const bool b_num = all_digits(b[i]);
        if (a_num != b_num) return a_num ? 1 : -1;
        // Local parts are stored with their leading zeros, which come off here so that 01 equals
        // 1.
        const int c = a_num ? compare_numbers(normalise_number(a[i]), normalise_number(b[i]))
                            : a[i].compare(b[i]);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace

// Only leading space is removed here; only_space_from() accepts trailing space at the end of the
// chain.
std::optional<Version> Version::parse(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    return Parser(text).run();
}

int compare_versions(const Version& a, const Version& b) {
    if (int c = compare_numbers(a.epoch, b.epoch)) return c;
    // Release numbers with trailing zeros ignored.
    auto significant = [](const std::vector<std::string>& r) {
        std::size_t n = r.size();
        while (n > 0 && r[n - 1] == "0") --n;
        return n;
    };
    const std::size_t na = significant(a.release);
    const std::size_t nb = significant(b.release);
    for (std::size_t i = 0; i < na || i < nb; ++i) {
        // The side that runs out is lower, since the other still has a non-zero number to come: 1
        // is below 1.0.1, whereas 1 and 1.0 are equal.
        if (i >= na) return -1;
        if (i >= nb) return 1;
        if (int c = compare_numbers(a.release[i], b.release[i])) return c;
    }
    const int ra = pre_rank(a);
    const int rb = pre_rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    // Equal ranks mean that both have a pre-release or neither has, so no case is lost.
    if (a.pre && b.pre) {
        if (int c = compare_numbers(a.pre->second, b.pre->second)) return c;
    }
    // A post-release raises a version and a development release lowers it: 1.0 is below 1.0.post1,
    // and 1.0.post1.dev1 lies between them.
    if (a.post.has_value() != b.post.has_value()) return a.post ? 1 : -1;
    if (a.post) {
        if (int c = compare_numbers(*a.post, *b.post)) return c;
    }
    if (a.dev.has_value() != b.dev.has_value()) return a.dev ? -1 : 1;
    if (a.dev) {
        if (int c = compare_numbers(*a.dev, *b.dev)) return c;
    }
    if (a.local.has_value() != b.local.has_value()) return a.local ? 1 : -1;
    if (a.local) return compare_local_parts(*a.local, *b.local);
    return 0;
}

// Parses candidate first, so it is the one named when neither text is valid. Equal versions give
// false even when spelled differently, as 1.0 and v1.0.0.
bool is_newer_version(std::string_view candidate, std::string_view installed) {
    const auto a = Version::parse(candidate);
    if (!a) throw NerioError("\"" + one_line(candidate) + "\" is not a valid version", Failure{Failure::Kind::bad_version});
    const auto b = Version::parse(installed);
    if (!b) throw NerioError("\"" + one_line(installed) + "\" is not a valid version", Failure{Failure::Kind::bad_version});
    return compare_versions(*a, *b) > 0;
}

}  // namespace nerio
