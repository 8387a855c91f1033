/*
 * Reads JSON through a SAX handler that builds the document itself, and writes it back in a fixed
 * layout. Numbers whose text a double would not reproduce are stored as binary values with a
 * private subtype; is_raw_number recognises them and dump_value writes their bytes back unquoted.
 * parse_json_text and dump_nerio_layout are the entry points and report failures of parsing or
 * writing as NerioError. The subtype is the contract between both directions, so code that
 * inspects parsed values must expect binary where the text had a number.
 */
#include "util/base/json_text.h"

#include <charconv>
#include <unordered_map>
#include <vector>

#include "util/base/error.h"

namespace nerio {
namespace {

constexpr std::uint64_t kRawNumberSubtype = 0x4e;  // 'N': a number kept as written
// Also bounds the recursion of dump_value for documents that came from parse_json_text.
constexpr std::size_t kMaxDepth = 512;

// Builds the document like nlohmann's own DOM parser, except for the numbers and the depth limit.
class DomBuilder {
  public:
    explicit DomBuilder(Json& root) : root_(root) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string& text) {
        Json number(v);
        // "1.5" dumps as "1.5" and stays a double. "1.10" would come back as "1.1", and
        // 18446744073709551616, too big for 64 bits, in exponent form, so both keep their text.
        if (number.dump() == text) return put(std::move(number));
        return put(
            Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawNumberSubtype));
    }
    bool string(std::string& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    // Held until the value arrives, when place uses it up; a nested object's names can therefore
    // reuse the same field.
    bool key(std::string& name) {
        pending_key_ = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        return false;
    }

    const std::string& error() const { return error_; }

  private:
    // Returns the value's address in the tree, which open keeps on the stack. Those pointers stay
    // valid because only the innermost open container grows; its parents cannot reallocate until
    // it is closed.
    Json* place(Json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_object()) {
            // ordered_json looks names up one by one; an index of our own keeps a document of
            // many members linear. A repeated name keeps its first place and takes the last value.
            auto& members = static_cast<Members&>(parent.get_ref<Json::object_t&>());
            auto& index = indexes_.back();
            // The index takes a copy of the name, since the member list moves pending_key_ away
            // next. {"a":1,"b":2,"a":3} ends as a=3, b=2.
            const auto [at, fresh] = index.try_emplace(pending_key_, members.size());
            if (fresh) {
                members.emplace_back(std::move(pending_key_), std::move(value));
            } else {
                members[at->second].second = std::move(value);
            }
            return &members[at->second].second;
        }
        parent.push_back(std::move(value));
        return &parent.back();
    }
    bool put(Json&& value) { return place(std::move(value)) != nullptr; }
    bool open(Json&& container) {
        if (stack_.size() >= kMaxDepth) {
            error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
            return false;
        }
        const bool object = container.is_object();
        // The container must be placed before its own index is pushed: place looks the name up in
        // indexes_.back(), which still has to belong to the parent object. Arrays push no index.
        stack_.push_back(place(std::move(container)));
        if (object) indexes_.emplace_back();
        return true;
    }
    bool close() {
        // Checked before the stack is popped, so that indexes_ keeps exactly one entry per open
        // object.
        if (stack_.back()->is_object()) indexes_.pop_back();
        stack_.pop_back();
        return true;
    }

    using Members = std::vector<std::pair<const std::string, Json>>;

    Json& root_;
    std::vector<Json*> stack_;
    std::vector<std::unordered_map<std::string, std::size_t>> indexes_;
    std::string pending_key_;
    std::string error_;
};

void indent(std::string& out, std::size_t depth) { out.append(depth * 4, ' '); }

void dump_value(std::string& out, const Json& value, std::size_t depth) {
    if (value.is_object() && !value.empty()) {
        out += "{\r\n";
        std::size_t left = value.size();
        for (const auto& [name, member] : value.items()) {
            indent(out, depth + 1);
            out += Json(name).dump(-1, ' ', false, Json::error_handler_t::strict);
            out += ": ";
            dump_value(out, member, depth + 1);
            out += --left ? ",\r\n" : "\r\n";
        }
        indent(out, depth);
        out += '}';
    } else if (value.is_array() && !value.empty()) {
        out += "[\r\n";
        std::size_t left = value.size();
        for (const auto& element : value) {
            indent(out, depth + 1);
            dump_value(out, element, depth + 1);
            out += --left ? ",\r\n" : "\r\n";
        }
        indent(out, depth);
        out += ']';
    } else if (is_raw_number(value)) {
        // The library's own dump would write a binary value as an object of bytes and subtype, not
        // as a number.
        const auto& bytes = value.get_binary();
        out.append(bytes.begin(), bytes.end());
    } else {
        out += value.dump(-1, ' ', false, Json::error_handler_t::strict);
    }
}

}  // namespace

Json parse_json_text(std::string_view text) {
    // The library's parser would silently skip the mark, so it is refused here.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        throw NerioError("invalid JSON: the text begins with a byte-order mark");
    }
    Json root;
    DomBuilder builder(root);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
    if (!ok) {
        throw NerioError("invalid JSON: " +
                         (builder.error().empty() ? "parse error" : builder.error()));
    }
    return root;
}

std::string dump_nerio_layout(const Json& value) {
    std::string out;
    try {
        dump_value(out, value, 0);
    } catch (const nlohmann::json::exception& ex) {
        throw NerioError(std::string("cannot write JSON: ") + ex.what());
    }
    return out;
}

bool is_raw_number(const Json& value) {
    return value.is_binary() && value.get_binary().has_subtype() &&
           value.get_binary().subtype() == kRawNumberSubtype;
}

std::optional<long long> json_to_int64(const Json& value) {
    if (value.is_number_integer()) {
        // is_number_integer is true for unsigned values too, so these are sorted out first:
        // 9223372036854775808 does not fit and gives nullopt.
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return {};
            return static_cast<long long>(u);
        }
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The bounds lie inside the range of long long and are tested before the cast, which would
        // be undefined beyond it. 3.0 gives 3; 2.5 and NaN give nullopt.
        if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<long long>(d))) {
            return static_cast<long long>(d);
        }
    }
    return {};
}

}  // namespace nerio
