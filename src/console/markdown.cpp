/*
 * Parses Markdown with cmark-gfm and lays the resulting tree out as styled lines for a given
 * width. Markdown::render builds the tree and passes its root to render_blocks, which calls
 * render_block for each child; quotes, lists and unknown containers lead back to render_blocks
 * with the width that remains. Inline content takes a second recursion, children_text and
 * inline_text, which joins a node's children into one Text that the block functions then wrap or
 * place. Both recursions count their levels in the same per-thread depth.
 */
#include "console/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "console/widgets.h"

namespace nerio::console {
namespace {

using NodePtr = std::unique_ptr<cmark_node, decltype(&cmark_node_free)>;
using ParserPtr = std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)>;

// Nesting deeper than this (quotes in quotes in quotes...) is not laid out further: the layout
// recurses, and a hostile text must not exhaust the stack.
constexpr int kMaxDepth = 64;
// One counter per thread, so renders running side by side do not add to each other's depth.
thread_local int depth = 0;

// Counts one level for as long as it lives, so early returns and exceptions restore the depth as
// well. It must be a named local: a temporary would end at once. The count includes the level just
// entered, so 64 levels are laid out and the 65th returns empty.
struct Deeper {
    Deeper() { ++depth; }
    ~Deeper() { --depth; }
    bool too_deep() const { return depth > kMaxDepth; }
};

// Node types that extensions add are numbered at registration and cannot be case labels; the
// switches below compare their names in the default branch instead.
std::string type_of(cmark_node* node) {
    const char* name = cmark_node_get_type_string(node);
    return name ? name : "";
}

// Nodes without literal text yield a null pointer, from which a std::string must not be built.
std::string literal(cmark_node* node) {
    const char* text = cmark_node_get_literal(node);
    return text ? text : "";
}

Text inline_text(cmark_node* node);

Text children_text(cmark_node* node) {
    const Deeper guard;
    Text out;
    if (guard.too_deep()) return out;
    for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
        out.append(inline_text(child));
    }
    return out;
}

Text inline_text(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_HTML_INLINE:
            return Text(literal(node));
        // A line end inside a paragraph is only a blank, as the text is wrapped anew to the width;
        // a hard break is passed on as a newline.
        case CMARK_NODE_SOFTBREAK:
            return Text(" ");
        case CMARK_NODE_LINEBREAK:
            return Text("\n");
        case CMARK_NODE_CODE:
            return Text(literal(node), Style::parse("bold cyan on black"));
        case CMARK_NODE_EMPH:
            return children_text(node).styled(Style::parse("italic"));
        case CMARK_NODE_STRONG:
            return children_text(node).styled(Style::parse("bold"));
        case CMARK_NODE_LINK: {
            Text out = children_text(node).styled(Style::parse("bright_blue"));
            const char* url = cmark_node_get_url(node);
            // The address is added only where it differs from the visible text, so a bare address
            // turned into a link is not shown twice.
            if (url && *url && out.plain() != url) {
                out.append(" (");
                out.append(url, Style::parse("blue underline"));
                out.append(")");
            }
            return out;
        }
        case CMARK_NODE_IMAGE: {
            // The children of an image node are its alternative text, which stands in for the
            // picture.
            Text out("🌆 ");
            out.append(children_text(node));
            return out;
        }
        default:
            if (type_of(node) == "strikethrough") return children_text(node).styled(Style::parse("strike"));
            return children_text(node);
    }
}

std::vector<Text> render_blocks(cmark_node* parent, int width, bool tight);

// Gives the first line its own prefix and the others a second one, as a list item needs for its
// marker and hanging indent. No lines in means no prefix out.
void append_prefixed(std::vector<Text>& out, const std::vector<Text>& lines, const Text& first,
                     const Text& rest) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Text line = i == 0 ? first : rest;
        line.append(lines[i]);
        out.push_back(std::move(line));
    }
}

std::vector<Text> render_table(cmark_node* node, int width) {
    const uint16_t columns = cmark_gfm_extensions_get_table_columns(node);
    const uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(node);
    Table table(Table::Frame::heavy_head, true, 1);
    bool header_done = false;
    for (cmark_node* row = cmark_node_first_child(node); row; row = cmark_node_next(row)) {
        std::vector<Text> cells;
        for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
            cells.push_back(children_text(cell));
        }
        // Brings each row to the table's column count, so that cells[c] below exists even in a
        // short row.
        cells.resize(columns);
        if (!header_done && cmark_gfm_extensions_get_table_row_is_header(row)) {
            for (uint16_t c = 0; c < columns; ++c) {
                Column col;
                col.header = cells[c];
                // The alignment is a letter for each column; anything but 'c' and 'r', a missing
                // array included, means left.
                const char a = aligns ? static_cast<char>(aligns[c]) : 0;
                col.justify = a == 'c' ? Align::center : a == 'r' ? Align::right : Align::left;
                table.add_column(col);
            }
            header_done = true;
        } else {
            // Columns must exist before the first add_row, so a body row that comes without a
            // header creates them with blank titles.
            if (!header_done) {
                for (uint16_t c = 0; c < columns; ++c) table.add_column(Column{});
                header_done = true;
            }
            table.add_row(cells);
        }
    }
    return table.render(width);
}

// Zero or negative counts give an empty string, so width - 2 needs no check at very small widths.
std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

std::vector<Text> render_heading(cmark_node* node, int width) {
    std::vector<Text> out;
    const int level = cmark_node_get_heading_level(node);
    const Text title = children_text(node);
    if (level == 1) {
        // A heavy box across the width with the title in its middle.
        const int inner = std::max(1, width - 4);
        // The two corners fill the width - 2 strokes up to the full width, just as the side
        // strokes and their blanks add 4 cells to inner: at width 40, 38 strokes above 36 cells of
        // title.
        out.emplace_back("┏" + repeated("━", width - 2) + "┓");
        for (const auto& line : wrap(title.styled(Style::parse("bold")), inner)) {
            Text row("┃ ");
            row.append(fit(line, inner, Align::center));
            row.append(" ┃");
            out.push_back(std::move(row));
        }
        out.emplace_back("┗" + repeated("━", width - 2) + "┛");
        return out;
    }
    // Indexed by heading level. The first two entries are placeholders, since level 1 has returned
    // above, and the clamp keeps the index inside the array.
    static const char* kStyles[] = {"", "", "bold underline", "bold", "bold italic", "italic", "dim"};
    const Style style = Style::parse(kStyles[std::clamp(level, 2, 6)]);
    for (const auto& line : wrap(title.styled(style), width)) {
        out.push_back(level == 2 ? fit(line, width, Align::center) : line);
    }
    return out;
}

std::vector<Text> render_code_block(cmark_node* node, int width) {
    std::vector<Text> out;
    std::string code = literal(node);
    // The newline that ends the last code line would otherwise give an extra blank line: "a\nb\n"
    // must make two lines, not three.
    if (!code.empty() && code.back() == '\n') code.pop_back();
    const Style style = Style::parse("on grey11");
    std::size_t start = 0;
    while (true) {
        const auto nl = code.find('\n', start);
        // On the last line nl is npos, and substr cuts the huge count down to what is left. An
        // empty block still gives one line.
        Text line(" " + code.substr(start, nl - start), style);
        out.push_back(fit(line, width, Align::left, style));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

std::vector<Text> render_list(cmark_node* node, int width) {
    std::vector<Text> out;
    const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
    const bool tight = cmark_node_get_list_tight(node) != 0;
    int number = cmark_node_get_list_start(node);
    int items = 0;
    for (cmark_node* i = cmark_node_first_child(node); i; i = cmark_node_next(i)) ++items;
    // Width of the list's highest number, so that the markers align on the right: a list of 5
    // items starting at 8 ends at 12, which makes the first marker " 8. " and the last "12. ".
    const int number_width = static_cast<int>(std::to_string(std::max(number + items - 1, 0)).size());
    for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
        std::string marker = " • ";
        if (ordered) {
            marker = std::to_string(number++);
            marker = std::string(static_cast<std::size_t>(number_width) - std::min<std::size_t>(marker.size(), number_width), ' ') + marker + ". ";
        }
        const int indent = cell_width(marker);
        const auto inner = render_blocks(item, std::max(1, width - indent), tight);
        if (!tight && !out.empty()) out.emplace_back();
        // An item without content still gets one empty line, as append_prefixed would otherwise
        // drop its marker and leave a gap in the numbers.
        append_prefixed(out, inner.empty() ? std::vector<Text>{Text()} : inner, Text(marker, Style::parse("bold yellow")),
                        Text(std::string(static_cast<std::size_t>(indent), ' ')));
    }
    return out;
}

std::vector<Text> render_block(cmark_node* node, int width) {
    switch (cmark_node_get_type(node)) {
        case CMARK_NODE_PARAGRAPH:
            return wrap(children_text(node), width);
        case CMARK_NODE_HEADING:
            return render_heading(node, width);
        case CMARK_NODE_CODE_BLOCK:
            return render_code_block(node, width);
        case CMARK_NODE_BLOCK_QUOTE: {
            std::vector<Text> out;
            // Two cells wide, matching the width - 2 given to the content. It goes before each
            // line, blank ones between paragraphs included, so the quote's edge is unbroken.
            const Text bar("▌ ", Style::parse("magenta"));
            append_prefixed(out, render_blocks(node, std::max(1, width - 2), false), bar, bar);
            return out;
        }
        case CMARK_NODE_LIST:
            return render_list(node, width);
        case CMARK_NODE_THEMATIC_BREAK:
            return {Text(repeated("─", width), Style::parse("yellow"))};
        // HTML is shown as its source text, not interpreted.
        case CMARK_NODE_HTML_BLOCK:
            return wrap(Text(literal(node)), width);
        default:
            if (type_of(node) == "table") return render_table(node, width);
            return render_blocks(node, width, false);
    }
}

// Puts a blank line between sibling blocks unless tight. The flag holds for this level only:
// render_list passes on the list's own setting, and other callers pass false.
std::vector<Text> render_blocks(cmark_node* parent, int width, bool tight) {
    const Deeper guard;
    std::vector<Text> out;
    if (guard.too_deep()) return out;
    for (cmark_node* child = cmark_node_first_child(parent); child; child = cmark_node_next(child)) {
        auto lines = render_block(child, width);
        if (!out.empty() && !tight) out.emplace_back();
        out.insert(out.end(), lines.begin(), lines.end());
    }
    return out;
}

}  // namespace

std::vector<Text> Markdown::render(int width) const {
    // Registration has to come before the lookups below, which find extensions by name among those
    // registered. It is process-wide, so once is enough, and call_once makes threads that render
    // at the same time wait for it.
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    ParserPtr parser(cmark_parser_new(CMARK_OPT_DEFAULT), &cmark_parser_free);
    // Attached before the feed, because tables are recognised while the blocks are being parsed.
    // An extension that is not found is left out, and its syntax stays ordinary text.
    for (const char* name : {"table", "strikethrough", "autolink"}) {
        if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
            cmark_parser_attach_syntax_extension(parser.get(), ext);
        }
    }
    cmark_parser_feed(parser.get(), source_.data(), source_.size());
    NodePtr document(cmark_parser_finish(parser.get()), &cmark_node_free);
    // Without a tree the source is returned as it stands, so the reader still sees the text.
    if (!document) return {Text(source_)};
    return render_blocks(document.get(), std::max(width, 1), false);
}

}  // namespace nerio::console
