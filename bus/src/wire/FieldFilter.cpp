#include "wire/FieldFilter.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace moxel::detail {
namespace {

using eprosima::fastrtps::types::ReturnCode_t;

constexpr const char* type_name = "moxel::BusMessage";

struct Token
{
    enum class Kind { identifier, literal, parameter, equal, not_equal, open, close, end, unknown } kind;
    std::string text;
};

class Lexer
{
public:
    explicit Lexer(const std::string& input) : input_(input) {}

    Token next()
    {
        while (pos_ < input_.size() && std::isspace(static_cast<unsigned char>(input_[pos_])))
        {
            ++pos_;
        }
        if (pos_ == input_.size())
        {
            return {Token::Kind::end, {}};
        }
        const char c = input_[pos_];
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_')
        {
            const std::size_t start = pos_;
            while (pos_ < input_.size() &&
                   (std::isalnum(static_cast<unsigned char>(input_[pos_])) || input_[pos_] == '_'))
            {
                ++pos_;
            }
            return {Token::Kind::identifier, input_.substr(start, pos_ - start)};
        }
        if (c == '\'')
        {
            const std::size_t close = input_.find('\'', pos_ + 1);
            if (close == std::string::npos)
            {
                return {Token::Kind::unknown, {}};
            }
            Token token{Token::Kind::literal, input_.substr(pos_ + 1, close - pos_ - 1)};
            pos_ = close + 1;
            return token;
        }
        if (c == '%')
        {
            const std::size_t start = ++pos_;
            while (pos_ < input_.size() && std::isdigit(static_cast<unsigned char>(input_[pos_])))
            {
                ++pos_;
            }
            if (pos_ == start)
            {
                return {Token::Kind::unknown, {}};
            }
            return {Token::Kind::parameter, input_.substr(start, pos_ - start)};
        }
        ++pos_;
        switch (c)
        {
        case '=':
            return {Token::Kind::equal, {}};
        case '(':
            return {Token::Kind::open, {}};
        case ')':
            return {Token::Kind::close, {}};
        case '<':
            if (pos_ < input_.size() && input_[pos_] == '>')
            {
                ++pos_;
                return {Token::Kind::not_equal, {}};
            }
            break;
        default:
            break;
        }
        return {Token::Kind::unknown, {}};
    }

private:
    const std::string& input_;
    std::size_t pos_ = 0;
};

bool is_keyword(const Token& token, const char* keyword)
{
    return token.kind == Token::Kind::identifier && token.text.size() == std::strlen(keyword) &&
           std::equal(token.text.begin(), token.text.end(), keyword,
                      [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
}

std::optional<TextField> field_named(const std::string& name)
{
    static constexpr const char* names[text_field_count] = {"source", "dest", "type", "aux1", "aux2"};
    for (std::size_t i = 0; i < text_field_count; ++i)
    {
        if (name == names[i])
        {
            return static_cast<TextField>(i);
        }
    }
    return std::nullopt;
}

// A parameter stands for a literal, so it must itself be one quoted text.
std::optional<std::string> parameter_literal(const std::string& parameter)
{
    if (parameter.size() < 2 || parameter.front() != '\'' || parameter.back() != '\'' ||
        parameter.find('\'', 1) != parameter.size() - 1)
    {
        return std::nullopt;
    }
    return parameter.substr(1, parameter.size() - 2);
}

// Recursive descent over: or := and (OR and)*; and := primary (AND primary)*;
// primary := '(' or ')' | field (= | <>) (literal | %n).
// Any other form gives nullopt: DDS-SQL decides it.
class Parser
{
public:
    Parser(const std::string& expression, const std::vector<std::string>& parameters)
        : lexer_(expression), parameters_(parameters)
    {
        advance();
    }

    std::optional<FieldFilter::Node> parse()
    {
        auto root = parse_joined(Joiner::any_of);
        if (!root || current_.kind != Token::Kind::end)
        {
            return std::nullopt;
        }
        return root;
    }

private:
    enum class Joiner { all_of, any_of };

    void advance() { current_ = lexer_.next(); }

    std::optional<FieldFilter::Node> parse_joined(Joiner joiner)
    {
        const char* keyword = joiner == Joiner::any_of ? "OR" : "AND";
        std::vector<FieldFilter::Node> terms;
        do
        {
            if (!terms.empty())
            {
                advance();
            }
            auto term = joiner == Joiner::any_of ? parse_joined(Joiner::all_of) : parse_primary();
            if (!term)
            {
                return std::nullopt;
            }
            terms.push_back(std::move(*term));
        } while (is_keyword(current_, keyword));

        if (terms.size() == 1)
        {
            return std::move(terms.front());
        }
        FieldFilter::Node node{joiner == Joiner::any_of ? FieldFilter::Node::Kind::any_of
                                                        : FieldFilter::Node::Kind::all_of,
                               {}, {}, std::move(terms)};
        return node;
    }

    std::optional<FieldFilter::Node> parse_primary()
    {
        if (current_.kind == Token::Kind::open)
        {
            advance();
            auto inner = parse_joined(Joiner::any_of);
            if (!inner || current_.kind != Token::Kind::close)
            {
                return std::nullopt;
            }
            advance();
            return inner;
        }
        if (current_.kind != Token::Kind::identifier)
        {
            return std::nullopt;
        }
        const auto field = field_named(current_.text);
        if (!field)
        {
            return std::nullopt;
        }
        advance();

        FieldFilter::Node node{};
        if (current_.kind == Token::Kind::equal)
        {
            node.kind = FieldFilter::Node::Kind::equal;
        }
        else if (current_.kind == Token::Kind::not_equal)
        {
            node.kind = FieldFilter::Node::Kind::not_equal;
        }
        else
        {
            return std::nullopt;
        }
        node.field = *field;
        advance();

        if (current_.kind == Token::Kind::literal)
        {
            node.value = current_.text;
        }
        else if (current_.kind == Token::Kind::parameter)
        {
            // DDS allows at most 100 parameters (%0 to %99); a longer index
            // is never read as a number.
            if (current_.text.size() > 2)
            {
                return std::nullopt;
            }
            const std::size_t index = std::stoul(current_.text);
            if (index >= parameters_.size())
            {
                return std::nullopt;
            }
            auto literal = parameter_literal(parameters_[index]);
            if (!literal)
            {
                return std::nullopt;
            }
            node.value = std::move(*literal);
        }
        else
        {
            return std::nullopt;
        }
        advance();
        return node;
    }

    Lexer lexer_;
    const std::vector<std::string>& parameters_;
    Token current_{Token::Kind::end, {}};
};

std::size_t highest_field(const FieldFilter::Node& node)
{
    std::size_t highest = static_cast<std::size_t>(node.field);
    for (const auto& child : node.children)
    {
        highest = std::max(highest, highest_field(child));
    }
    return highest;
}

}  // namespace

FieldFilter::FieldFilter(Node root) : root_(std::move(root)), fields_needed_(highest_field(root_) + 1) {}

std::optional<FieldFilter> FieldFilter::compile(const std::string& expression,
                                                const std::vector<std::string>& parameters)
{
    auto root = Parser(expression, parameters).parse();
    if (!root)
    {
        return std::nullopt;
    }
    return FieldFilter(std::move(*root));
}

bool FieldFilter::accepts(const uint8_t* bytes, std::size_t length) const
{
    std::string_view fields[text_field_count];
    if (!read_text_fields(bytes, length, fields_needed_, fields).empty())
    {
        return true;
    }
    return evaluate_node(root_, fields);
}

bool FieldFilter::evaluate(const SerializedPayload& payload, const FilterSampleInfo&, const GUID_t&) const
{
    return accepts(payload.data, payload.length);
}

bool FieldFilter::evaluate_node(const Node& node, const std::string_view* fields) const
{
    switch (node.kind)
    {
    case Node::Kind::equal:
        return fields[static_cast<std::size_t>(node.field)] == node.value;
    case Node::Kind::not_equal:
        return fields[static_cast<std::size_t>(node.field)] != node.value;
    case Node::Kind::all_of:
        return std::all_of(node.children.begin(), node.children.end(),
                           [&](const Node& child) { return evaluate_node(child, fields); });
    case Node::Kind::any_of:
        return std::any_of(node.children.begin(), node.children.end(),
                           [&](const Node& child) { return evaluate_node(child, fields); });
    }
    return false;
}

ReturnCode_t FieldFilterFactory::create_content_filter(const char*, const char* filter_type_name,
                                                       const eprosima::fastdds::dds::TopicDataType*,
                                                       const char* filter_expression,
                                                       const ParameterSeq& filter_parameters,
                                                       eprosima::fastdds::dds::IContentFilter*& filter_instance)
{
    // A null expression asks to update only the parameters of an existing
    // filter; bus clients never do that, so it is refused.
    if (filter_expression == nullptr || std::strcmp(filter_type_name, type_name) != 0)
    {
        return ReturnCode_t::RETCODE_BAD_PARAMETER;
    }
    std::vector<std::string> parameters;
    for (eprosima::fastdds::dds::LoanableCollection::size_type i = 0; i < filter_parameters.length(); ++i)
    {
        parameters.emplace_back(filter_parameters[i]);
    }
    auto compiled = FieldFilter::compile(filter_expression, parameters);
    if (!compiled)
    {
        return ReturnCode_t::RETCODE_BAD_PARAMETER;
    }
    delete static_cast<FieldFilter*>(filter_instance);
    filter_instance = new FieldFilter(std::move(*compiled));
    return ReturnCode_t::RETCODE_OK;
}

ReturnCode_t FieldFilterFactory::delete_content_filter(const char*,
                                                       eprosima::fastdds::dds::IContentFilter* filter_instance)
{
    delete static_cast<FieldFilter*>(filter_instance);
    return ReturnCode_t::RETCODE_OK;
}

}  // namespace moxel::detail
